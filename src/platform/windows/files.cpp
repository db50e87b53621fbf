// Files through the wide-character Win32 calls. Folders made here are the
// user's alone (with the system and the administrators); files inherit their
// folder's access list.
#include "platform/files.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <fmt/format.h>

#include "core/path_text.hpp"
#include "platform/windows/acl.hpp"
#include "platform/windows/file_handle.hpp"
#include "platform/windows/os_error.hpp"
#include "platform/windows/wide.hpp"

namespace zm::platform {

using windows_impl::Handle;
using windows_impl::kShareAll;
using windows_impl::lastError;
using windows_impl::winError;
namespace fs = std::filesystem;

namespace {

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

// Frees what the system allocated with LocalAlloc.
template <class T>
struct Local {
  T p = nullptr;
  ~Local() {
    if (p) ::LocalFree(p);
  }
};

// The process's user, as a SID in text ("S-1-5-21-…").
std::wstring currentUserSID() {
  static const std::wstring sid = [] {
    std::wstring out;
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return out;
    alignas(TOKEN_USER) BYTE buf[256];
    DWORD n = 0;
    Local<LPWSTR> text;
    if (::GetTokenInformation(token, TokenUser, buf, sizeof buf, &n) &&
        ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &text.p))
      out = text.p;
    ::CloseHandle(token);
    return out;
  }();
  return sid;
}

// A folder only its user, the system and the administrators may enter, its
// files and folders the same; nothing inherited from above.
struct OwnerOnly {
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  Local<PSECURITY_DESCRIPTOR> sd;
  OwnerOnly() {
    const std::wstring user = currentUserSID();
    if (user.empty()) return;  // the folder's own list then
    const std::wstring sddl = L"D:P(A;OICI;FA;;;" + user + L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
    if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd.p, nullptr))
      sa.lpSecurityDescriptor = sd.p;
  }
};

}  // namespace

Result<void> MakeDirs(const fs::path& dir) {
  OwnerOnly security;
  fs::path built;
  for (const auto& part : dir) {
    built /= part;
    if (built == dir.root_path() || built == dir.root_name()) continue;
    if (!::CreateDirectoryW(built.c_str(), &security.sa)) {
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

namespace {

// Rights that change what a file or folder holds, or who may.
constexpr ACCESS_MASK kChanging = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                                  WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

bool isWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) { return ::IsWellKnownSid(sid, type) != FALSE; }

bool isUs(PSID sid) {
  Local<LPWSTR> text;
  return ::ConvertSidToStringSidW(sid, &text.p) && text.p == currentUserSID();
}

// Those who may change the user's files anyway.
bool trusted(PSID sid) {
  return isUs(sid) || isWellKnown(sid, WinLocalSystemSid) || isWellKnown(sid, WinBuiltinAdministratorsSid);
}

// «DOMAIN\name», or the SID where the name is not known here.
std::string sidName(PSID sid) {
  wchar_t name[256], domain[256];
  DWORD nn = 256, dn = 256;
  SID_NAME_USE use;
  if (::LookupAccountSidW(nullptr, sid, name, &nn, domain, &dn, &use))
    return windows_impl::Narrow(dn ? std::wstring(domain) + L"\\" + name : std::wstring(name));
  Local<LPWSTR> text;
  return ::ConvertSidToStringSidW(sid, &text.p) ? windows_impl::Narrow(text.p) : "?";
}

// The first one besides the owner, the system and the administrators whom
// the list lets change the object; nothing when there is none.
std::optional<std::string> otherWriter(PACL dacl, PSID owner) {
  if (!dacl) return "всем";  // no list at all: everyone may do anything
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    if (!::GetAce(dacl, i, reinterpret_cast<void**>(&ace)) || ace->AceType != ACCESS_ALLOWED_ACE_TYPE ||
        (ace->AceFlags & INHERIT_ONLY_ACE))
      continue;
    auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = &allowed->SidStart;
    if (!(allowed->Mask & kChanging) || trusted(sid) || ::EqualSid(sid, owner)) continue;
    if (isWellKnown(sid, WinWorldSid)) return "всем";
    return sidName(sid);
  }
  return std::nullopt;
}

}  // namespace

namespace windows_impl {

// The owner may give himself any right, so another owner is as bad as a
// list that lets others write.
std::optional<std::string> WhoElseCanChange(PSECURITY_DESCRIPTOR sd, bool dir, const std::string& path) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  ::GetSecurityDescriptorOwner(sd, &owner, &defaulted);
  if (!::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present) dacl = nullptr;
  const std::string what = fmt::format("{} {}", dir ? "папка" : "файл", path);
  if (owner && !trusted(owner)) return fmt::format("{} принадлежит другому пользователю ({})", what, sidName(owner));
  auto writer = otherWriter(dacl, owner);
  if (!writer) return std::nullopt;
  if (*writer == "всем") return fmt::format("{} {} на запись всем пользователям", what, dir ? "открыта" : "открыт");
  return fmt::format("{} {} на запись пользователю или группе {}", what, dir ? "открыта" : "открыт", *writer);
}

}  // namespace windows_impl

std::optional<std::string> OthersCanChange(const fs::path& path) {
  Local<PSECURITY_DESCRIPTOR> sd;
  DWORD e = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, nullptr, nullptr, &sd.p);
  if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return std::nullopt;  // nothing there to distrust
  const bool dir = isDir(path);
  if (e != ERROR_SUCCESS)
    return fmt::format("права на {} {} не прочитаны: {}", dir ? "папку" : "файл", PathUTF8(path),
                       SystemReason(windows_impl::winCode(e)));
  return windows_impl::WhoElseCanChange(sd.p, dir, PathUTF8(path));
}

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
