// A scanner's and a viewer's view of label images, for the tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "labels/raster.hpp"

namespace zm::labels::testing {

// What libdmtx's decoder reads from the raster, FNC1 reported as 0xE8.
struct Scan {
  std::vector<int> codewords;
  std::string text;
};
std::optional<Scan> ScanDataMatrix(const Raster& r);

// The pixels of an 8-bit greyscale PNG, or nullopt when it is not one.
struct Grey {
  int width = 0, height = 0;
  std::vector<uint8_t> pix;
};
std::optional<Grey> ReadGreyPNG(std::string_view png);

// A raster drawn from rows of '#' (black) and '.' (white).
Raster FromArt(const std::vector<std::string>& rows);
std::vector<std::string> ToArt(const Raster& r);

}  // namespace zm::labels::testing
