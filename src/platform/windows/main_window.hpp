// The program's hidden top-level window and the main thread's message loop.
// Windows tells a program to quit through a window: WM_CLOSE (what taskkill
// without /F sends), WM_QUERYENDSESSION and WM_ENDSESSION at logoff and
// shutdown. Each of them is a stop request, as «Выход» is.
#pragma once

#include <windows.h>

#include <functional>
#include <optional>

#include "core/error.hpp"

namespace zm::platform::windows_impl {

// The window's class, by which tools find the program's window.
inline constexpr const wchar_t* kMainWindowClass = L"ZenvirMostin";

// What the notification-area icon adds to the loop.
struct LoopHooks {
  // The window exists: the icon can be added.
  std::function<void(HWND)> created;
  // A message of its own: handled when it returns a result.
  std::function<std::optional<LRESULT>(HWND, UINT, WPARAM, LPARAM)> message;
  // The loop is ending: the icon goes before the window does.
  std::function<void(HWND)> ending;
};

// Creates the window, never shown, and dispatches the calling thread's
// messages until EndMainLoop.
Result<void> RunMainLoop(LoopHooks hooks);
// Ends RunMainLoop, also one that has not begun yet; any thread.
void EndMainLoop();
// A new loop in the same process, with no stop request pending (tests run several).
void ResetMainLoop();

}  // namespace zm::platform::windows_impl
