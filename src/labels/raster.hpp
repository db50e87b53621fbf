// A 1-bit label image at the printer's resolution: what the encoders send
// and what the preview shows, dot for dot.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace zm::labels {

// DataMatrix modules, rows from top to bottom, true = dark.
using Modules = std::vector<std::vector<bool>>;

// Dots outside the raster are ignored by every drawing operation.
class Raster {
 public:
  Raster(int width, int height);

  int Width() const { return width_; }
  int Height() const { return height_; }
  // ceil(Width / 8): the bytes of one packed row.
  int RowBytes() const { return rowBytes_; }

  void Set(int x, int y);
  bool Get(int x, int y) const;
  int64_t BlackCount() const;

  // Rows top to bottom, leftmost dot in the high bit, 1 = black; inverted
  // flips every bit, the spare bits of each row's last byte included.
  std::string Packed(bool invert) const;
  // 8-bit greyscale: 0 for black dots, 255 for the rest.
  Result<std::string> PNG() const;

  // Outline of the given thickness (at least 1) inside x…x+w−1, y…y+h−1.
  void StrokeRect(int x, int y, int w, int h, int thickness);
  // Each dark module becomes a filled square of size dots (at least 1).
  void DrawModules(int x, int y, const Modules& modules, int size);
  // y is the top of the line box; size is the em size in dots. Returns the
  // advance width in dots, 0 when nothing can be drawn.
  int DrawText(int x, int y, std::string_view text, int size);
  // Dot (x, y) of the result is dot (x − dx, y − dy) of this raster.
  Raster Shifted(int dx, int dy) const;

  // Packed(false) without the copy, and one row of it.
  std::string_view Bits() const { return {reinterpret_cast<const char*>(bits_.data()), bits_.size()}; }
  const uint8_t* Row(int y) const { return bits_.data() + static_cast<size_t>(y) * rowBytes_; }

 private:
  // Fills x0…x1−1 × y0…y1−1, clipped to the raster.
  void fill(int x0, int y0, int x1, int y1);

  int width_, height_, rowBytes_;
  std::vector<uint8_t> bits_;
};

}  // namespace zm::labels
