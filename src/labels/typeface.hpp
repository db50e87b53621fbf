// The label font: the embedded DejaVu Sans hinted for one bit per dot, parsed
// on first use and shared afterwards.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "text/typeface.hpp"

namespace zm::labels {

// A line of text drawn black on white: 0 is black, 255 white.
struct TextImage {
  int width = 0, height = 0;
  int advance = 0;  // dots, rounded up
  std::vector<uint8_t> pix;
};

// The shared font; an error when the embedded file cannot be parsed.
Result<const text::Typeface*> typeface();

// The text in a box advance + 2 wide and line height + 2 high, pen at x = 1
// and the baseline at the rounded-up ascent; size is the em size in dots.
TextImage RenderText(const text::Typeface& face, std::string_view text, int size);

// What Raster::DrawText returns for the text, without drawing it.
int TextAdvance(std::string_view text, int size);

}  // namespace zm::labels
