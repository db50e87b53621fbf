/*
 * Picks a face and pixel size for a font kind at one DPI, then measures text or blends it into a
 * canvas. Measuring and drawing share that choice and the same wrapping, so text drawn at the
 * width it was measured for takes the same lines. Drawing goes from DrawWrapped through DrawLine
 * to Canvas::Blend, one glyph pixel at a time.
 */
#include "desktop/fonts.hpp"

namespace zm::desktop {

Result<std::unique_ptr<Fonts>> Fonts::Open(int dpi) {
  auto regular = text::Typeface::Open(text::SansRegular(), text::Hinting::Smooth);
  if (!regular) return Fail(regular.error());
  auto bold = text::Typeface::Open(text::SansBold(), text::Hinting::Smooth);
  if (!bold) return Fail(bold.error());
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<Fonts>(new Fonts(dpi, std::move(*regular), std::move(*bold)));
}

Fonts::Fonts(int dpi, std::unique_ptr<text::Typeface> regular, std::unique_ptr<text::Typeface> bold)
    : dpi_(dpi), regular_(std::move(regular)), bold_(std::move(bold)) {}

// Labels, values, content and caution are regular; the brand, the
// instruction and the buttons bold.
const text::Typeface& Fonts::face(FontKind font) const {
  return font == FontBody || font == FontCaution ? *regular_ : *bold_;
}

int Fonts::LineHeight(FontKind font) const { return face(font).Metrics(FontPixels(dpi_, font)).height; }

int Fonts::textHeight(FontKind font, std::string_view s, int width) const {
  const auto lines = face(font).Wrap(s, FontPixels(dpi_, font), width);
  return static_cast<int>(lines.size()) * LineHeight(font);
}

int Fonts::textWidth(FontKind font, std::string_view s) const { return face(font).Advance(s, FontPixels(dpi_, font)); }

void Fonts::DrawLine(Canvas& c, FontKind font, std::string_view s, int x, int top, Color color) const {
  const int px = FontPixels(dpi_, font);
  const int baseline = top + face(font).Metrics(px).ascent;
  face(font).Draw(s, px, [&](const text::Glyph& g, long pen) {
    // The pen is in 1/64 pixel, so adding 32 before the shift rounds to the nearest: 100 gives 132
    // >> 6 = 2. g.top counts upwards from the baseline while canvas rows grow downwards, hence the
    // subtraction.
    const int left = x + static_cast<int>((pen + 32) >> 6) + g.left, gtop = baseline - g.top;
    for (int r = 0; r < g.rows; ++r)
      for (int col = 0; col < g.width; ++col) {
        const uint8_t a = g.cover[static_cast<size_t>(r) * g.width + col];
        if (a) c.Blend(left + col, gtop + r, color, a / 255.0);
      }
  });
}

void Fonts::DrawWrapped(Canvas& c, FontKind font, std::string_view s, const Box& box, Color color) const {
  const int lineHeight = LineHeight(font);
  int top = box.y;
  for (const text::Span& line : face(font).Wrap(s, FontPixels(dpi_, font), box.w)) {
    DrawLine(c, font, s.substr(line.begin, line.end - line.begin), box.x, top, color);
    top += lineHeight;
  }
}

}  // namespace zm::desktop
