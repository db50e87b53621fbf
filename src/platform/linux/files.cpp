/*
 * Does the program's file and folder work through direct system calls and turns errno into error
 * values. The writers build on each other: the two fixed-mode ones call WriteFileSynced, which
 * writes and syncs one file, and WriteFileAtomic adds a temporary file, a rename and a folder sync
 * around it. AppendFile owns one descriptor from Open until Close or its destructor, and -1 in fd_
 * marks it closed.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/linux/os_error.hpp"
#include "platform/linux/sync_folder.hpp"

namespace zm::platform {

using linux_impl::osError;
namespace fs = std::filesystem;

// Grows the path one component at a time: for /a/b it makes /a, then /a/b. Folders made here get
// no more than 0700, existing ones keep their mode.
Result<void> MakeDirs(const fs::path& dir) {
  std::string built;
  for (const auto& part : dir) {
    if (part == "/") {
      built = "/";
      continue;
    }
    if (!built.empty() && built.back() != '/') built += '/';
    built += part.string();
    // EEXIST also comes back when a plain file holds the name, so the stat after the loop decides
    // whether the result is a folder.
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return Fail(osError("mkdir", built, errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Fail(osError("stat", dir.string(), errno));
  if (!S_ISDIR(st.st_mode)) return Fail(osError("mkdir", dir.string(), ENOTDIR));
  return Ok();
}

Result<void> MakePrivateDir(const fs::path& dir) {
  if (auto made = MakeDirs(dir); !made) return made;
  struct stat st {};
  // Unlike the stat in MakeDirs, lstat does not follow a link at the end of the path, so such a
  // link is refused with ENOTDIR.
  if (::lstat(dir.c_str(), &st) != 0) return Fail(osError("stat", dir.string(), errno));
  if (!S_ISDIR(st.st_mode)) return Fail(osError("mkdir", dir.string(), ENOTDIR));
  // The owner is checked before the mode is touched, so a folder of another user is never changed,
  // even when running as root.
  if (st.st_uid != ::geteuid()) return Fail(osError("mkdir", dir.string(), EPERM));
  // Any bit for group or others triggers the change: 0755 & 077 is 055, so chmod runs; 0700 gives
  // 0 and is left alone.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return Fail(osError("chmod", dir.string(), errno));
  return Ok();
}

Result<std::string> ReadFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(osError("open", path.string(), errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return Fail(osError("read", path.string(), e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {

// One write may take fewer bytes than asked, so the taken part is cut off and the rest is tried
// again. On an error the bytes already written stay in the file; cleaning up is the caller's task.
Result<void> writeAll(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(osError("write", path.string(), errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace

Result<void> WriteFileSynced(const fs::path& path, std::string_view bytes, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode & 07777);
  if (fd < 0) return Fail(osError("open", path.string(), errno));
  // An existing file keeps its mode on open, and the umask trims a new one.
  ::fchmod(fd, mode & 07777);
  auto r = writeAll(fd, bytes, path);
  // The first error wins: sync runs only after a full write, while close always runs and its error
  // counts only if nothing failed earlier.
  if (r && ::fsync(fd) != 0) r = Fail(osError("sync", path.string(), errno));
  if (::close(fd) != 0 && r) r = Fail(osError("close", path.string(), errno));
  return r;
}

Result<void> WriteFileOwnerOnly(const fs::path& path, std::string_view bytes) { return WriteFileSynced(path, bytes, 0600); }

Result<void> WriteFileReadable(const fs::path& path, std::string_view bytes) { return WriteFileSynced(path, bytes, 0644); }

Result<void> Rename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return Fail(osError("rename", from.string() + " " + to.string(), errno));
  return Ok();
}

// A rename lasts a power cut only once its folder is on the disk.
void linux_impl::SyncFolder(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

Result<void> WriteFileAtomic(const fs::path& path, std::string_view bytes, unsigned mode) {
  // The temporary file lies beside the target because rename cannot cross file systems.
  fs::path tmp = path;
  tmp += ".tmp";
  auto r = WriteFileSynced(tmp, bytes, mode);
  if (r) r = Rename(tmp, path);
  if (!r) {
    ::unlink(tmp.c_str());  // a full disk gets its space back
    return r;
  }
  // A bare name such as "a.txt" has no parent path, so the current folder is synced.
  linux_impl::SyncFolder(path.has_parent_path() ? path.parent_path() : fs::path("."));
  return Ok();
}

// Returns the reason for distrust as text for the user, or nullopt when there is none. A file
// owned by root also counts as another user's unless the program runs as root.
std::optional<std::string> OthersCanChange(const fs::path& path) {
  struct stat st {};
  // Followed: what counts is the file a link leads to (a link itself is open to all).
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;  // nothing there to distrust
  bool dir = S_ISDIR(st.st_mode);
  std::string what = fmt::format("{} {}", dir ? "папка" : "файл", path.string());
  if (st.st_uid != ::geteuid()) return fmt::format("{} принадлежит другому пользователю (uid {})", what, st.st_uid);
  if (st.st_mode & S_IWOTH) return fmt::format("{} {} на запись всем пользователям", what, dir ? "открыта" : "открыт");
  return std::nullopt;
}

Result<std::unique_ptr<AppendFile>> AppendFile::Open(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(osError("open", path.string(), errno));
  return std::unique_ptr<AppendFile>(new AppendFile(fd, path));
}

AppendFile::~AppendFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<int64_t> AppendFile::Size() const {
  if (fd_ < 0) return Fail(osError("stat", path_.string(), EBADF));
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Fail(osError("stat", path_.string(), errno));
  return static_cast<int64_t>(st.st_size);
}

Result<size_t> AppendFile::Write(std::string_view bytes) {
  if (fd_ < 0) return Fail(osError("write", path_.string(), EBADF));
  struct stat st {};
  // The length before the write is the point to cut back to, so that a failed write leaves no half
  // record at the end.
  const bool sized = ::fstat(fd_, &st) == 0;
  if (auto r = writeAll(fd_, bytes, path_); !r) {
    if (sized) (void)::ftruncate(fd_, st.st_size);
    return Fail(r.error());
  }
  return bytes.size();
}

Result<void> AppendFile::Close() {
  if (fd_ < 0) return Fail(osError("close", path_.string(), EINVAL));
  int fd = fd_;
  // Cleared before the call, so that after a failed close neither the destructor nor a second
  // Close closes a number that may already belong to another file.
  fd_ = -1;
  if (::close(fd) != 0) return Fail(osError("close", path_.string(), errno));
  return Ok();
}

// Gives true when the lock is taken, false when it is already held, and an error for the rest. The
// lock belongs to the open file, so a second call in the same process also gets false.
Result<bool> LockForProcess(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(osError("open", path.string(), errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return false;
    return Fail(osError("lock", path.string(), e));
  }
  // Kept open for the life of the process; the kernel drops the lock at exit.
  return true;
}

}  // namespace zm::platform
