// Starting other programs: found on PATH, with none of our descriptors and
// none of our blocked signals.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace zm::platform::linux_impl {

// The first executable file of that name in the folders of path.
std::optional<std::string> FindOnPath(const std::string& name, const char* path);

// Starts argv[0] and waits at most limit for it to end: its exit status, or
// nothing when it still runs (it is left running and reaped in the
// background).
Result<std::optional<int>> RunUpTo(const std::vector<std::string>& argv, std::chrono::milliseconds limit);
// Runs argv[0] with its output dropped and waits at most limit (then kills
// it); its exit status, or an error when it did not start or did not end.
Result<int> RunAndWait(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

}  // namespace zm::platform::linux_impl
