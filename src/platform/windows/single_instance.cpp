// One copy per user session: a named mutex in the session's own namespace
// ("Local\"), so each user logged on to the computer runs a copy of his own.
// The handle stays open for the life of the process; the system drops it
// when the process ends, however it ends.
#include <windows.h>

#include "core/path_text.hpp"
#include "platform/files.hpp"
#include "platform/session_lock.hpp"
#include "platform/windows/os_error.hpp"
#include "platform/windows/wide.hpp"

namespace zm::platform {

Result<bool> LockSession(const std::string& name, const std::filesystem::path&) {
  const std::wstring full = L"Local\\" + windows_impl::Widen(name);
  HANDLE h = ::CreateMutexW(nullptr, FALSE, full.c_str());
  DWORD e = ::GetLastError();
  if (e == ERROR_ALREADY_EXISTS) {
    if (h) ::CloseHandle(h);
    return false;
  }
  if (!h) return Fail(windows_impl::winError("lock", "Local\\" + name, e));
  return true;  // kept open on purpose
}

// An exclusive lock on a file, held by the open handle.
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
