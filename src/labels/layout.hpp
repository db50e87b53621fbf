// Pieces of the test label's layout.
#pragma once

#include <cmath>
#include <string_view>

#include "labels/raster.hpp"

namespace zm::labels {

// Millimetres to dots at a resolution, halves away from zero.
struct Dots {
  int dpi;
  int operator()(double mm) const { return static_cast<int>(std::lround(dpi * mm / 25.4)); }
};

// FNC1 (0xE8), "Zenvir", GS, A–Z, a–z, 0–9, GS, then punctuation.
extern const std::string_view testCodeContent;
extern const std::string_view densityHint;

// The largest of 1.8, 1.6 and 1.5 mm at which the hint fits between the
// indents; 0 when none does.
int fitDensityHint(const Raster& r, Dots dots, int indent);

}  // namespace zm::labels
