// The program's own file. Replacing it and starting the new one are not
// done in this build: the update says so and touches nothing.
#include "platform/program_file.hpp"

#include <windows.h>

#include "core/path_text.hpp"
#include "platform/windows/os_error.hpp"

namespace zm::platform {

using windows_impl::lastError;
namespace fs = std::filesystem;

namespace {

constexpr const char* kNoReplace = "замена файла программы в этой сборке для Windows пока не сделана";

Result<fs::path> moduleFile() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Fail(lastError("readlink", "GetModuleFileName"));
    if (n < buf.size()) return fs::path(buf.substr(0, n));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

Result<fs::path> ProgramPath() {
  static const Result<fs::path> path = moduleFile();
  return path;
}

bool FileExists(const fs::path& path) {
  if (::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  DWORD e = ::GetLastError();
  return e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND;
}

// Windows has no package database of its own files.
bool InstalledByPackage(const fs::path&) { return false; }

bool Replaceable(const fs::path&) { return false; }

Result<void> ReplaceFile(const fs::path&, std::string_view) { return Fail(kNoReplace); }

Result<void> RemoveFile(const fs::path& path) {
  if (!::DeleteFileW(path.c_str())) {
    DWORD e = ::GetLastError();
    if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND)
      return Fail(windows_impl::winError("remove", PathUTF8(path), e));
  }
  return Ok();
}

Result<void> ExecProgram(const fs::path&, const std::vector<std::string>&) { return Fail(kNoReplace); }

}  // namespace zm::platform
