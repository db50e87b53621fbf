// What the Windows file code shares: the sharing that lets other programs
// read, write and rename a file the program holds open, and a handle that
// closes itself.
#pragma once

#include <windows.h>

namespace zm::platform::windows_impl {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
  bool ok() const { return h != INVALID_HANDLE_VALUE; }
};

}  // namespace zm::platform::windows_impl
