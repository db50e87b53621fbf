// Files through the wide-character Win32 calls. Folders and files under the
// user's profile inherit its owner-only access list, so nothing is set here.
#include "platform/files.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <fmt/format.h>

#include "core/path_text.hpp"
#include "platform/windows/os_error.hpp"

namespace zm::platform {

using windows_impl::lastError;
using windows_impl::winError;
namespace fs = std::filesystem;

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
  bool ok() const { return h != INVALID_HANDLE_VALUE; }
};

bool isDir(const fs::path& p) {
  DWORD a = ::GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

Result<void> writeAll(HANDLE h, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    DWORD piece = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1 << 30)), wrote = 0;
    if (!::WriteFile(h, bytes.data(), piece, &wrote, nullptr)) return Fail(lastError("write", PathUTF8(path)));
    bytes.remove_prefix(wrote);
  }
  return Ok();
}

HANDLE osHandle(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

}  // namespace

Result<void> MakeDirs(const fs::path& dir) {
  fs::path built;
  for (const auto& part : dir) {
    built /= part;
    if (built == dir.root_path() || built == dir.root_name()) continue;
    if (!::CreateDirectoryW(built.c_str(), nullptr)) {
      DWORD e = ::GetLastError();
      if (e != ERROR_ALREADY_EXISTS && !(e == ERROR_ACCESS_DENIED && isDir(built)))
        return Fail(winError("mkdir", PathUTF8(built), e));
    }
  }
  if (!isDir(dir)) return Fail(winError("mkdir", PathUTF8(dir), ERROR_DIRECTORY));
  return Ok();
}

Result<void> MakePrivateDir(const fs::path& dir) {
  if (auto made = MakeDirs(dir); !made) return made;
  // A link could lead anywhere another user chose.
  DWORD a = ::GetFileAttributesW(dir.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return Fail(lastError("stat", PathUTF8(dir)));
  if (a & FILE_ATTRIBUTE_REPARSE_POINT) return Fail(winError("mkdir", PathUTF8(dir), ERROR_ACCESS_DENIED));
  return Ok();
}

Result<std::string> ReadFile(const fs::path& path) {
  Handle f{::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (!f.ok()) return Fail(lastError("open", PathUTF8(path)));
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(f.h, buf, sizeof buf, &n, nullptr)) return Fail(lastError("read", PathUTF8(path)));
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

// Windows has no permission bits: a file without the owner's write bit is
// made read-only, everything else keeps the folder's access list.
Result<void> WriteFileSynced(const fs::path& path, std::string_view bytes, unsigned mode) {
  Handle f{::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr)};
  if (!f.ok()) return Fail(lastError("open", PathUTF8(path)));
  auto r = writeAll(f.h, bytes, path);
  if (r && !::FlushFileBuffers(f.h)) r = Fail(lastError("sync", PathUTF8(path)));
  if (r && (mode & 0200) == 0) ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY);
  return r;
}

Result<void> WriteFileOwnerOnly(const fs::path& path, std::string_view bytes) { return WriteFileSynced(path, bytes, 0600); }

Result<void> WriteFileReadable(const fs::path& path, std::string_view bytes) { return WriteFileSynced(path, bytes, 0644); }

Result<void> Rename(const fs::path& from, const fs::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return Fail(lastError("rename", PathUTF8(from) + " " + PathUTF8(to)));
  return Ok();
}

Result<void> WriteFileAtomic(const fs::path& path, std::string_view bytes, unsigned mode) {
  fs::path tmp = path;
  tmp += L".tmp";
  auto r = WriteFileSynced(tmp, bytes, mode);
  if (r) r = Rename(tmp, path);
  if (!r) ::DeleteFileW(tmp.c_str());  // a full disk gets its space back
  return r;
}

// Trusts every existing file: the owner and the access list are not read yet.
std::optional<std::string> OthersCanChange(const fs::path&) { return std::nullopt; }

Result<std::unique_ptr<AppendFile>> AppendFile::Open(const fs::path& path) {
  // Others may read the log and the program may rename it while it is open.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(lastError("open", PathUTF8(path)));
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    return Fail(winError("open", PathUTF8(path), ERROR_TOO_MANY_OPEN_FILES));
  }
  return std::unique_ptr<AppendFile>(new AppendFile(fd, path));
}

AppendFile::~AppendFile() {
  if (fd_ >= 0) ::_close(fd_);
}

Result<int64_t> AppendFile::Size() const {
  LARGE_INTEGER size{};
  if (fd_ < 0 || !::GetFileSizeEx(osHandle(fd_), &size)) return Fail(lastError("stat", PathUTF8(path_)));
  return static_cast<int64_t>(size.QuadPart);
}

Result<size_t> AppendFile::Write(std::string_view bytes) {
  if (fd_ < 0) return Fail(winError("write", PathUTF8(path_), ERROR_INVALID_HANDLE));
  HANDLE h = osHandle(fd_);
  LARGE_INTEGER end{};
  if (!::SetFilePointerEx(h, LARGE_INTEGER{}, &end, FILE_END)) return Fail(lastError("write", PathUTF8(path_)));
  if (auto r = writeAll(h, bytes, path_); !r) {
    ::SetFilePointerEx(h, end, nullptr, FILE_BEGIN);
    ::SetEndOfFile(h);
    return Fail(r.error());
  }
  return bytes.size();
}

Result<void> AppendFile::Close() {
  if (fd_ < 0) return Fail(winError("close", PathUTF8(path_), ERROR_INVALID_HANDLE));
  int fd = fd_;
  fd_ = -1;
  if (::_close(fd) != 0) return Fail(winError("close", PathUTF8(path_), ERROR_INVALID_HANDLE));
  return Ok();
}

}  // namespace zm::platform
