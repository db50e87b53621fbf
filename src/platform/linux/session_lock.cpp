/*
 * Takes a per-name lock file in the user's runtime folder, or in fallbackDir without one.
 */
#include "platform/session_lock.hpp"

#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace zm::platform {

Result<bool> LockSession(const std::string& name, const std::filesystem::path& fallbackDir) {
  return LockForProcess(RuntimeDir().value_or(fallbackDir) / (name + ".lock"));
}

}  // namespace zm::platform
