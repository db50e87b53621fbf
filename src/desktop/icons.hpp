// The program's mark at the sizes desktops ask for.
#pragma once

#include <vector>

#include "platform/icon.hpp"

namespace zm::desktop {

// For the tray: 16 to 64 pixels.
std::vector<platform::Icon> TrayIcons();
// For the icon theme: PNG files of 16 to 256 pixels.
std::vector<platform::IconFile> ThemeIcons();

}  // namespace zm::desktop
