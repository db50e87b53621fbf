// menu-entry ROOT PROGRAM: the menu entry for the program installed at
// PROGRAM, and its icons, written into the system tree under ROOT.
#include <cstdio>

#include "desktop/icons.hpp"
#include "platform/desktop_entries.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "использование: menu-entry КОРЕНЬ ПРОГРАММА\n");
    return 2;
  }
  auto r = zm::platform::WriteMenuEntry(argv[1], argv[2], zm::desktop::ThemeIcons());
  if (!r) {
    std::fprintf(stderr, "menu-entry: %s\n", r.error().Text().c_str());
    return 1;
  }
  return 0;
}
