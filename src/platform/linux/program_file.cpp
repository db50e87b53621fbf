#include "platform/program_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "platform/files.hpp"
#include "platform/linux/os_error.hpp"
#include "platform/linux/sync_folder.hpp"

namespace zm::platform {

using linux_impl::osError;
namespace fs = std::filesystem;

namespace {

Result<fs::path> readProgramLink() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Fail(osError("readlink", "/proc/self/exe", errno));
  return fs::path(std::string(buf, static_cast<size_t>(n)));
}

fs::path withSuffix(fs::path p, std::string_view suffix) {
  p += std::string(suffix);
  return p;
}

fs::path folderOf(const fs::path& p) { return p.has_parent_path() ? p.parent_path() : fs::path("."); }

// A rename is durable once its folder is on the disk.
// Marks every descriptor above the standard three close-on-exec, where the
// kernel cannot do it in one call.
void closeOnExecByList() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return;
  int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    int fd = std::atoi(e->d_name);
    if (fd > 2 && fd != own) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  }
  ::closedir(d);
}

bool hasLine(std::string_view text, std::string_view line) {
  for (size_t at = text.find(line); at != std::string_view::npos; at = text.find(line, at + 1)) {
    const size_t end = at + line.size();
    if ((at == 0 || text[at - 1] == '\n') && (end == text.size() || text[end] == '\n')) return true;
  }
  return false;
}

// Whether a dpkg file list in the database under root names path ("/usr/bin/x").
bool listedByDpkg(const fs::path& root, const std::string& path) {
  std::error_code ec;
  fs::directory_iterator it(root / "var/lib/dpkg/info", ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() != ".list") continue;
    auto text = ReadFile(it->path());
    if (text && hasLine(*text, path)) return true;
  }
  return false;
}

}  // namespace

Result<fs::path> ProgramPath() {
  // Later the link follows the file where it is moved; the start's name is the one that counts.
  static const Result<fs::path> path = readProgramLink();
  return path;
}

bool FileExists(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

bool InstalledByPackage(const fs::path& path) {
  // The system may be a tree of its own (a chroot, an image being built): each
  // folder above the file is tried as the root its package database lies under.
  const fs::path file = path.lexically_normal();
  if (!file.is_absolute()) return false;
  for (fs::path root = file.parent_path();; root = root.parent_path()) {
    if (listedByDpkg(root, "/" + file.lexically_relative(root).string())) return true;
    if (root == root.root_path()) return false;
  }
}

bool Replaceable(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return false;
  if (::access(path.c_str(), W_OK) != 0 || ::access(folderOf(path).c_str(), W_OK | X_OK) != 0) return false;
  return !InstalledByPackage(path);
}

Result<void> ReplaceFile(const fs::path& path, std::string_view bytes) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(osError("stat", path.string(), errno));
  fs::path fresh = withSuffix(path, ".new"), old = withSuffix(path, ".old");
  ::unlink(fresh.c_str());  // a leftover of an interrupted attempt
  // Whole and on the disk before any name changes.
  if (auto r = WriteFileSynced(fresh, bytes, st.st_mode & 0777); !r) {
    ::unlink(fresh.c_str());
    return r;
  }
  // The old file takes its second name before the new one takes the first in
  // one step: a crash at any moment leaves a whole program under the name.
  ::unlink(old.c_str());
  if (::link(path.c_str(), old.c_str()) != 0) {
    int e = errno;
    ::unlink(fresh.c_str());
    return Fail(osError("link", path.string() + " " + old.string(), e));
  }
  if (::rename(fresh.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(fresh.c_str());
    ::unlink(old.c_str());
    return Fail(osError("rename", fresh.string() + " " + path.string(), e));
  }
  linux_impl::SyncFolder(folderOf(path));
  return Ok();
}

Result<void> RemoveFile(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(osError("remove", path.string(), errno));
  return Ok();
}

Result<void> ExecProgram(const fs::path& path, const std::vector<std::string>& args) {
  std::vector<std::string> store{path.string()};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The new program opens its own lock, log and sockets: none of ours may stay
  // open in it (a listening socket would keep its port taken).
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) closeOnExecByList();
  ::execv(path.c_str(), argv.data());
  return Fail(osError("exec", path.string(), errno));
}

}  // namespace zm::platform
