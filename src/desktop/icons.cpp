/*
 * Draws the mark at a list of sizes, as raw pixels for the tray and as PNG for the theme; a size
 * that fails to encode is left out.
 */
#include "desktop/icons.hpp"

#include "desktop/paint.hpp"
#include "labels/png.hpp"

namespace zm::desktop {

std::vector<platform::Icon> TrayIcons() {
  std::vector<platform::Icon> out;
  for (int side : {16, 24, 32, 48, 64}) out.push_back({side, MarkIcon(side)});
  return out;
}

std::vector<platform::IconFile> ThemeIcons() {
  std::vector<platform::IconFile> out;
  for (int side : {16, 24, 32, 48, 64, 128, 256}) {
    const auto argb = MarkIcon(side);
    if (auto png = labels::PNGFromARGB(side, side, argb.data())) out.push_back({side, std::move(*png)});
  }
  return out;
}

}  // namespace zm::desktop
