// How a session is told remote on Linux, with the environment and logind's
// session records passed in.
#pragma once

#include <filesystem>
#include <functional>

namespace zm::platform::linux_impl {

using EnvFunc = std::function<const char*(const char*)>;

// logind's record of the session decides when there is one (remote: opened
// from another host); otherwise an SSH login is remote unless it shows on a
// display of this computer (not one forwarded over the connection).
bool RemoteSession(const EnvFunc& env, const std::filesystem::path& logindSessions);

}  // namespace zm::platform::linux_impl
