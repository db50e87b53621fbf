// One copy of the program per user session.
#pragma once

#include <filesystem>
#include <string>

#include "core/error.hpp"

namespace zm::platform {

// Takes the session's lock named name for the rest of the process's life;
// false when another process holds it. Where the system keeps such locks in
// files, the file lies in RuntimeDir(), else in fallbackDir.
Result<bool> LockSession(const std::string& name, const std::filesystem::path& fallbackDir);

}  // namespace zm::platform
