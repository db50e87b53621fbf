#include "platform/linux/session.hpp"

#include <cctype>
#include <cstdlib>
#include <optional>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/system.hpp"

namespace zm::platform {
namespace linux_impl {
namespace {

bool set(const EnvFunc& env, const char* name) {
  const char* v = env(name);
  return v && *v;
}

// ":0" and "unix:0" are this computer's screen; "localhost:10.0" is one
// forwarded by SSH to wherever the user sits.
bool localDisplay(const EnvFunc& env) {
  if (set(env, "WAYLAND_DISPLAY")) return true;
  const char* d = env("DISPLAY");
  if (!d || !*d) return false;
  const std::string_view v(d);
  return v.front() == ':' || v.starts_with("unix:");
}

// logind writes REMOTE=1 for a session opened from another host (PAM's
// remote host was set: SSH, a remote desktop).
// Nothing when the session has no record.
std::optional<bool> logindRemote(const EnvFunc& env, const std::filesystem::path& sessions) {
  const char* id = env("XDG_SESSION_ID");
  if (!id || !*id) return std::nullopt;
  for (const char* p = id; *p; ++p)
    if (!std::isalnum(static_cast<unsigned char>(*p))) return std::nullopt;
  std::ifstream in(sessions / id);
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("REMOTE=")) return line == "REMOTE=1";
  return false;
}

}  // namespace

bool RemoteSession(const EnvFunc& env, const std::filesystem::path& logindSessions) {
  if (auto remote = logindRemote(env, logindSessions)) return *remote;
  const bool ssh = set(env, "SSH_CONNECTION") || set(env, "SSH_CLIENT") || set(env, "SSH_TTY");
  return ssh && !localDisplay(env);
}

}  // namespace linux_impl

bool IsRemoteSession() {
  return linux_impl::RemoteSession([](const char* name) { return std::getenv(name); }, "/run/systemd/sessions");
}

}  // namespace zm::platform
