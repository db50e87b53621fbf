#include "labels/raster.hpp"
#include "labels/typeface.hpp"

namespace zm::labels {

int TextAdvance(std::string_view text, int size) {
  if (text.empty() || size <= 3) return 0;
  auto face = typeface();
  return face ? (*face)->Advance(text, size) : 0;
}

int Raster::DrawText(int x, int y, std::string_view text, int size) {
  if (text.empty() || size <= 3) return 0;
  auto face = typeface();
  if (!face) return 0;
  const TextImage img = RenderText(**face, text, size);
  // Grey pixels darker than middle grey print; the box has one spare
  // column on the left, so column 1 lands on x.
  for (int row = 0; row < img.height; ++row)
    for (int col = 0; col < img.width; ++col)
      if (img.pix[static_cast<size_t>(row) * img.width + col] < 128) Set(x + col - 1, y + row);
  return img.advance;
}

}  // namespace zm::labels
