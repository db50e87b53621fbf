// The embedded DejaVu Sans, parsed on first use and shared afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace zm::labels {

// A line of text drawn black on white: 0 is black, 255 white.
struct TextImage {
  int width = 0, height = 0;
  int advance = 0;  // dots, rounded up
  std::vector<uint8_t> pix;
};

class Typeface {
 public:
  Typeface();
  ~Typeface();
  Typeface(const Typeface&) = delete;
  Typeface& operator=(const Typeface&) = delete;

  // Advance width of text at em size `size` dots, fully hinted, rounded up.
  int Advance(std::string_view text, int size) const;
  // The text in a box advance + 2 wide and line height + 2 high, pen at
  // x = 1 and the baseline at the rounded-up ascent.
  TextImage Render(std::string_view text, int size) const;

  struct Impl;

 private:
  friend Result<const Typeface*> typeface();
  std::unique_ptr<Impl> impl_;
};

// The shared font; an error when the embedded file cannot be parsed.
Result<const Typeface*> typeface();

// What Raster::DrawText returns for the text, without drawing it.
int TextAdvance(std::string_view text, int size);

}  // namespace zm::labels
