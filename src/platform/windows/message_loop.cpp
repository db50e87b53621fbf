// Stop requests: Ctrl+C or Ctrl+Break in the program's console, the console
// closing, logoff and shutdown all set one event that WaitForStopRequest
// waits on.
#include <windows.h>

#include "platform/system.hpp"

namespace zm::platform {
namespace {

HANDLE stopEvent() {
  static HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

BOOL WINAPI onConsoleEvent(DWORD) {
  ::SetEvent(stopEvent());
  return TRUE;
}

}  // namespace

void PrepareProcess() {
  // A missing disk or a crash must not stop a program nobody watches with a dialog.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX | SEM_NOGPFAULTERRORBOX);
  stopEvent();
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void WaitForStopRequest() { ::WaitForSingleObject(stopEvent(), INFINITE); }

void RequestStop() { ::SetEvent(stopEvent()); }

}  // namespace zm::platform
