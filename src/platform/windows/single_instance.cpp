// One copy per user: an exclusive lock on a file, held by the open handle
// for the life of the process and dropped by the system when it ends.
#include <windows.h>

#include "platform/files.hpp"
#include "core/path_text.hpp"
#include "platform/windows/os_error.hpp"

namespace zm::platform {

Result<bool> LockForProcess(const std::filesystem::path& path) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(windows_impl::lastError("open", PathUTF8(path)));
  OVERLAPPED at{};
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    DWORD e = ::GetLastError();
    ::CloseHandle(h);
    if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING) return false;
    return Fail(windows_impl::winError("lock", PathUTF8(path), e));
  }
  return true;  // the handle stays open on purpose
}

}  // namespace zm::platform
