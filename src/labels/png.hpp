// PNG files of the images the program draws.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.hpp"

namespace zm::labels {

// An RGB file of a top-down image with 4 bytes per pixel in blue, green,
// red, alpha order; alpha is dropped.
Result<std::string> PNGFromBGRA(int width, int height, const uint8_t* bgra);
// An RGBA file of top-down rows of non-premultiplied 0xAARRGGBB.
Result<std::string> PNGFromARGB(int width, int height, const uint32_t* argb);

}  // namespace zm::labels
