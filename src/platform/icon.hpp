// A square picture of the program's mark at one size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zm::platform {

// Rows of non-premultiplied 0xAARRGGBB.
struct Icon {
  int side = 0;
  std::vector<uint32_t> argb;
};

// The same picture as a PNG file.
struct IconFile {
  int side = 0;
  std::string png;
};

}  // namespace zm::platform
