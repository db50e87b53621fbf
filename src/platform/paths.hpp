// Where the user's files live.
#pragma once

#include <filesystem>
#include <optional>

#include "core/error.hpp"

namespace zm::platform {

// The user's roaming application-data folder (the settings folder's parent).
Result<std::filesystem::path> RoamingAppData();
// A per-session folder for run-time files, when the system has one.
std::optional<std::filesystem::path> RuntimeDir();
// A per-user folder outside the settings folder for keys.
Result<std::filesystem::path> PrivateDataDir();

}  // namespace zm::platform
