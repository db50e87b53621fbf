// File operations with owner-only permissions and errors in the system's words.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zm::platform {

// Tested by identity: the file does not exist.
inline const Error ErrNotExist = Error::Sentinel("file does not exist");

// Creates the folder and its missing parents, owner-only.
Result<void> MakeDirs(const std::filesystem::path& dir);
// The same for a folder that only this user may enter: an existing one must
// be a real folder of this user's (no link), and is made owner-only.
Result<void> MakePrivateDir(const std::filesystem::path& dir);
Result<std::string> ReadFile(const std::filesystem::path& path);
// Creates or truncates the file with owner read/write permissions and writes
// all bytes to the disk before returning.
Result<void> WriteFileOwnerOnly(const std::filesystem::path& path, std::string_view bytes);
// The same for a file others may read (owner read/write, others read).
Result<void> WriteFileReadable(const std::filesystem::path& path, std::string_view bytes);
// The same with the given permission bits (for example 0755).
Result<void> WriteFileSynced(const std::filesystem::path& path, std::string_view bytes, unsigned mode);
Result<void> Rename(const std::filesystem::path& from, const std::filesystem::path& to);
// Replaces the file whole: written beside it (".tmp"), on the disk, then
// renamed over it. A crash or a failed write (a full disk) leaves the old
// file as it was; the partial copy is removed.
Result<void> WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0600);
// Why others could have changed what the file or folder holds (another
// user owns it, or everyone may write to it); nothing when only we can.
std::optional<std::string> OthersCanChange(const std::filesystem::path& path);

// A file opened for appending, created owner-only when missing.
class AppendFile {
 public:
  static Result<std::unique_ptr<AppendFile>> Open(const std::filesystem::path& path);
  ~AppendFile();
  Result<int64_t> Size() const;
  // All the bytes or none: what a full disk took of them is cut off again,
  // so the next write does not run into a piece of this one.
  Result<size_t> Write(std::string_view bytes);
  Result<void> Close();

 private:
  explicit AppendFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::filesystem::path path_;
};

// Tries to take an exclusive lock on the file, held until the process ends.
// false: another process holds it.
Result<bool> LockForProcess(const std::filesystem::path& path);

}  // namespace zm::platform
