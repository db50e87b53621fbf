// The user's named folders as xdg-user-dirs writes them in user-dirs.dirs.
#pragma once

#include <filesystem>
#include <string_view>

namespace zm::platform::linux_impl {

// The desktop folder that file names (XDG_DESKTOP_DIR, its last line
// counting, as the shell would read it), else home/Desktop.
std::filesystem::path DesktopDir(std::string_view userDirsFile, const std::filesystem::path& home);

}  // namespace zm::platform::linux_impl
