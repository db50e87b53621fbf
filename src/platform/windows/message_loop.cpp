// Stop requests: Ctrl+C or Ctrl+Break in the program's console, the console
// closing, WM_CLOSE to the program's window, logoff and shutdown all set one
// event that WaitForStopRequest waits on; «Выход» follows from there.
#include <windows.h>

#include <mutex>

#include "platform/system.hpp"
#include "platform/windows/main_window.hpp"
#include "platform/windows/os_error.hpp"

namespace zm::platform {
namespace {

using windows_impl::LoopHooks;

// Windows ends the process soon after a logoff or the console's closing has
// been answered: until then the quit path may write its last log line.
constexpr DWORD kQuitWaitMs = 4000;
constexpr UINT kEndLoop = WM_APP + 1;

HANDLE manualEvent() { return ::CreateEventW(nullptr, TRUE, FALSE, nullptr); }

HANDLE stopEvent() {
  static HANDLE event = manualEvent();
  return event;
}

// Set once the quit path has ended the loop.
HANDLE loopEndedEvent() {
  static HANDLE event = manualEvent();
  return event;
}

struct Loop {
  std::mutex mu;
  HWND window = nullptr;
  bool ended = false;
  LoopHooks hooks;
};

Loop& loop() {
  static Loop l;
  return l;
}

void waitForQuit() { ::WaitForSingleObject(loopEndedEvent(), kQuitWaitMs); }

BOOL WINAPI onConsoleEvent(DWORD type) {
  RequestStop();
  // The process ends when this returns for these.
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) waitForQuit();
  return TRUE;
}

LRESULT CALLBACK windowProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  // Only the loop's thread reaches here, and the hooks do not change while it runs.
  const LoopHooks& hooks = loop().hooks;
  if (hooks.message)
    if (auto handled = hooks.message(w, msg, wp, lp)) return *handled;
  switch (msg) {
    case WM_CLOSE:
      RequestStop();  // the window goes with the loop, not before
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      if (wp) {
        RequestStop();
        waitForQuit();
      }
      return 0;
    case kEndLoop:
      if (hooks.ending) hooks.ending(w);
      ::DestroyWindow(w);
      return 0;
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
    default:
      return ::DefWindowProcW(w, msg, wp, lp);
  }
}

Result<HWND> createWindow() {
  static const ATOM cls = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = windowProc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = windows_impl::kMainWindowClass;
    return ::RegisterClassExW(&wc);
  }();
  if (!cls) return Fail(windows_impl::lastError("window", "RegisterClassExW"));
  // A top-level window, not a message-only one: only those hear of logoff
  // and shutdown. Never shown; a tool window stays off the taskbar anyway.
  HWND w = ::CreateWindowExW(WS_EX_TOOLWINDOW, windows_impl::kMainWindowClass, L"Зенвир Мостин", WS_OVERLAPPED, 0, 0, 0,
                             0, nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
  if (!w) return Fail(windows_impl::lastError("window", "CreateWindowExW"));
  return w;
}

}  // namespace

namespace windows_impl {

Result<void> RunMainLoop(LoopHooks hooks) {
  Loop& l = loop();
  {
    std::lock_guard lk(l.mu);
    if (l.ended) return Ok();
    l.hooks = std::move(hooks);
  }
  auto w = createWindow();
  if (!w) return Fail(w.error());
  {
    std::lock_guard lk(l.mu);
    l.window = *w;
    if (l.ended) ::PostMessageW(*w, kEndLoop, 0, 0);  // ended while the window was made
  }
  if (l.hooks.created) l.hooks.created(*w);
  MSG m;
  while (::GetMessageW(&m, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&m);
    ::DispatchMessageW(&m);
  }
  std::lock_guard lk(l.mu);
  l.window = nullptr;
  return Ok();
}

void EndMainLoop() {
  Loop& l = loop();
  std::lock_guard lk(l.mu);
  l.ended = true;
  if (l.window) ::PostMessageW(l.window, kEndLoop, 0, 0);
  ::SetEvent(loopEndedEvent());
}

void ResetMainLoop() {
  Loop& l = loop();
  std::lock_guard lk(l.mu);
  l.ended = false;
  ::ResetEvent(loopEndedEvent());
  ::ResetEvent(stopEvent());
}

}  // namespace windows_impl

void PrepareProcess() {
  // A missing disk or a crash must not stop a program nobody watches with a dialog.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX | SEM_NOGPFAULTERRORBOX);
  stopEvent();
  loopEndedEvent();
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void WaitForStopRequest() { ::WaitForSingleObject(stopEvent(), INFINITE); }

void RequestStop() { ::SetEvent(stopEvent()); }

}  // namespace zm::platform
