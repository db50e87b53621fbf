// Autostart and the desktop launcher as freedesktop .desktop files: the
// autostart folder of the user's configuration, the desktop folder of
// user-dirs.dirs, icons in the user's hicolor theme.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/desktop_entries.hpp"

namespace zm::platform::linux_impl {

// What the entries read from the process's surroundings.
struct EntryEnv {
  // One environment variable; nullopt when unset.
  std::function<std::optional<std::string>(const std::string& name)> get;
  std::function<Result<std::filesystem::path>()> program;
  // Asks the desktop to trust a launcher it would otherwise refuse to start.
  std::function<void(const std::filesystem::path& launcher)> trust;
};

EntryEnv SystemEntryEnv();

std::shared_ptr<Autostart> NewAutostart(std::string appID, IconFiles icons, EntryEnv env);
std::shared_ptr<Shortcut> NewShortcut(std::string appID, IconFiles icons, EntryEnv env);

// GNOME's and Xfce's marks of a trusted launcher, set through gio when it
// is on path; nothing happens where neither is.
void MarkTrusted(const std::filesystem::path& launcher, const char* path);

}  // namespace zm::platform::linux_impl
