// The program's own file. A running program's file may be renamed on Windows
// but neither deleted nor written over, so the update moves it aside to
// ".old" (removed at the next start) and moves the new file in.
#include "platform/program_file.hpp"

#include <windows.h>

#include "core/path_text.hpp"
#include "platform/files.hpp"
#include "platform/windows/command_line.hpp"
#include "platform/windows/file_handle.hpp"
#include "platform/windows/os_error.hpp"
#include "platform/windows/wide.hpp"

namespace zm::platform {

using windows_impl::kShareAll;
using windows_impl::lastError;
using windows_impl::winError;
namespace fs = std::filesystem;

namespace {

Result<fs::path> moduleFile() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Fail(lastError("readlink", "GetModuleFileName"));
    if (n < buf.size()) return fs::path(buf.substr(0, n));
    buf.resize(buf.size() * 2);
  }
}

fs::path withSuffix(fs::path p, const wchar_t* suffix) {
  p += suffix;
  return p;
}

fs::path folderOf(const fs::path& p) { return p.has_parent_path() ? p.parent_path() : fs::path(L"."); }

bool opens(const fs::path& p, DWORD access, DWORD disposition, DWORD flags) {
  HANDLE h = ::CreateFileW(p.c_str(), access, kShareAll, nullptr, disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(h);
  return true;
}

// The folder's access list decides, whatever its attributes say: tried, not worked out.
bool canCreateIn(const fs::path& dir) {
  fs::path probe = dir / (L".zenvir-mostin-" + std::to_wstring(::GetCurrentProcessId()) + L".probe");
  return opens(probe, GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE);
}

Result<void> move(const fs::path& from, const fs::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH))
    return Fail(lastError("rename", PathUTF8(from) + " " + PathUTF8(to)));
  return Ok();
}

// Standard handles that can be handed on: a desktop program often has none.
std::vector<HANDLE> inheritableStdHandles() {
  std::vector<HANDLE> out;
  for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE h = ::GetStdHandle(which), dup = nullptr;
    if (h && h != INVALID_HANDLE_VALUE &&
        ::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS))
      out.push_back(dup);
    else
      out.push_back(nullptr);
  }
  return out;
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

// A read-only file was made so on purpose; renaming the running file needs
// the right to delete it, creating the new one a folder this user may write.
bool Replaceable(const fs::path& path) {
  DWORD a = ::GetFileAttributesW(path.c_str());
  if (a == INVALID_FILE_ATTRIBUTES || (a & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY))) return false;
  return canCreateIn(folderOf(path)) && opens(path, DELETE, OPEN_EXISTING, 0);
}

// Each step leaves a whole program file under the program's name, save the
// moment between steps 3 and 4:
//  1. the new bytes go to path.new, written through to the disk: killed
//     here, path is untouched and the piece of path.new is written anew by
//     the next update;
//  2. path.old of an earlier update goes: path is still the program;
//  3. path is renamed path.old (the name moves, the running file stays);
//  4. path.new is renamed path: the new program under the name, the old one
//     at path.old until the next start removes it.
// A kill between 3 and 4, two calls apart, leaves both files whole (path.old
// and path.new) but neither under the name: Windows lets nobody put a file in
// place of a running program's in one step. Each rename is written through,
// so a power cut leaves one side of it, never half. A failed step is undone.
Result<void> ReplaceFile(const fs::path& path, std::string_view bytes) {
  const fs::path fresh = withSuffix(path, L".new"), old = withSuffix(path, L".old");
  ::DeleteFileW(fresh.c_str());  // a leftover of an interrupted attempt
  if (auto r = WriteFileSynced(fresh, bytes, 0755); !r) {
    ::DeleteFileW(fresh.c_str());
    return r;
  }
  if (auto r = RemoveFile(old); !r) {
    ::DeleteFileW(fresh.c_str());
    return r;
  }
  if (auto r = move(path, old); !r) {
    ::DeleteFileW(fresh.c_str());
    return r;
  }
  if (auto r = move(fresh, path); !r) {
    (void)move(old, path);
    ::DeleteFileW(fresh.c_str());
    return r;
  }
  return Ok();
}

Result<void> RemoveFile(const fs::path& path) {
  if (!::DeleteFileW(path.c_str())) {
    DWORD e = ::GetLastError();
    if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) return Fail(winError("remove", PathUTF8(path), e));
  }
  return Ok();
}

// The new process gets this one's standard handles and no other: a
// listening socket handed on would keep the settings page's port taken.
Result<void> ExecProgram(const fs::path& path, const std::vector<std::string>& args) {
  std::vector<std::wstring> all{path.native()};
  for (const auto& a : args) all.push_back(windows_impl::Widen(a));
  std::wstring cmd = windows_impl::CommandLine(all);

  std::vector<HANDLE> std3 = inheritableStdHandles(), list;
  for (HANDLE h : std3)
    if (h) list.push_back(h);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  std::vector<char> attrs;
  if (!list.empty()) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attrs.resize(size);
    si.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrs.data());
    if (!::InitializeProcThreadAttributeList(si.lpAttributeList, 1, 0, &size) ||
        !::UpdateProcThreadAttribute(si.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list.data(),
                                     list.size() * sizeof(HANDLE), nullptr, nullptr))
      si.lpAttributeList = nullptr;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = std3[0];
    si.StartupInfo.hStdOutput = std3[1];
    si.StartupInfo.hStdError = std3[2];
  }
  const bool inherit = si.lpAttributeList != nullptr;
  PROCESS_INFORMATION pi{};
  BOOL started = ::CreateProcessW(path.c_str(), cmd.data(), nullptr, nullptr, inherit,
                                  CREATE_UNICODE_ENVIRONMENT | (inherit ? EXTENDED_STARTUPINFO_PRESENT : 0), nullptr,
                                  nullptr, &si.StartupInfo, &pi);
  DWORD e = ::GetLastError();
  if (si.lpAttributeList) ::DeleteProcThreadAttributeList(si.lpAttributeList);
  for (HANDLE h : list) ::CloseHandle(h);
  if (!started) return Fail(winError("exec", PathUTF8(path), e));
  // In place of this process: it ends at once, as after exec.
  ::TerminateProcess(::GetCurrentProcess(), 0);
  return Ok();
}

}  // namespace zm::platform
