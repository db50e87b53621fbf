/*
 * Opens the shared label font once and draws a line of text into a grey image. RenderText sizes
 * the box from the advance, then blends in each glyph the face hands it and clips what overhangs.
 */
#include "labels/typeface.hpp"

#include <memory>
#include <mutex>

namespace zm::labels {

TextImage RenderText(const text::Typeface& face, std::string_view s, int size) {
  TextImage img;
  const text::LineMetrics m = face.Metrics(size);
  if (m.height == 0) return img;
  // Measure first: the box is sized by the advance, as the caller expects.
  img.advance = face.Advance(s, size);
  img.width = img.advance + 2;
  img.height = m.height + 2;
  img.pix.assign(static_cast<size_t>(img.width) * img.height, 255);
  face.Draw(s, size, [&](const text::Glyph& g, long pen) {
    // pen counts in 1/64 dots, so 640 is 10 dots; the 1 is the spare left column.
    const int left = 1 + static_cast<int>(pen >> 6) + g.left, top = m.ascent - g.top;
    for (int r = 0; r < g.rows; ++r) {
      const int y = top + r;
      if (y < 0 || y >= img.height) continue;
      const uint8_t* src = g.cover + static_cast<size_t>(r) * g.width;
      for (int c = 0; c < g.width; ++c) {
        const int x = left + c;
        if (x < 0 || x >= img.width || src[c] == 0) continue;
        uint8_t& p = img.pix[static_cast<size_t>(y) * img.width + x];
        // Full coverage gives 0. On white, coverage 128 gives 127 and 127 gives 128, the two sides
        // of DrawText's limit.
        p = static_cast<uint8_t>((p * (255 - src[c]) + 127) / 255);
      }
    }
  });
  return img;
}

Result<const text::Typeface*> typeface() {
  static std::once_flag once;
  static const text::Typeface* shared = nullptr;
  static Result<std::unique_ptr<text::Typeface>> opened = Fail("шрифт не разобран");
  // A failed parse stays in opened, so later calls report the same error without another try.
  std::call_once(once, [] {
    opened = text::Typeface::Open(text::SansRegular(), text::Hinting::Crisp);
    if (opened) shared = opened->release();  // lives as long as the process
  });
  if (!shared) return Fail(opened.error());
  return shared;
}

}  // namespace zm::labels
