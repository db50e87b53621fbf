// The running program's own file: where it was started from, whether this
// user may replace it, its replacement beside the running copy, and starting
// it anew in place of this process.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace zm::platform {

// The file this process was started from, as it was named at start: read once,
// at the first call (make it early, before anything can move the file).
Result<std::filesystem::path> ProgramPath();

// False only when the file is known to be missing; other problems of the test count as present.
bool FileExists(const std::filesystem::path& path);

// Whether a package of the system the file lies in installed it: such a file
// is the package manager's to replace, even where this user could write it
// (the superuser can write anything in /usr/bin).
bool InstalledByPackage(const std::filesystem::path& path);

// Whether this user may put a new file in place of this one: the file and its
// folder are writable, the file was not made read-only on purpose (no write
// permission for anyone), which even the superuser respects here, and no
// package installed it.
bool Replaceable(const std::filesystem::path& path);

// Writes bytes into a new file beside path with path's permissions and puts
// it on the disk; then moves path to path + ".old" and the new file to path.
// Whatever fails is undone: path keeps its old file and nothing new is left.
Result<void> ReplaceFile(const std::filesystem::path& path, std::string_view bytes);

// Removes the file; a missing file is no error.
Result<void> RemoveFile(const std::filesystem::path& path);

// Starts the program at path with args in place of this process, with the
// same standard streams and nothing else of this process open. Returns only
// when that failed.
Result<void> ExecProgram(const std::filesystem::path& path, const std::vector<std::string>& args);

}  // namespace zm::platform
