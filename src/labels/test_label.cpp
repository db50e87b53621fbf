/*
 * Lays out the test label and turns it into a job. TestLabelRaster normalizes the profile, draws
 * the frame and the symbol, reserves room for the hint and only then fills what is left with the
 * settings lines. Offsets are applied to the finished image, so everything moves together.
 * TestLabel hands that raster to the encoder for the profile's language.
 */
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "labels/datamatrix.hpp"
#include "labels/encoders.hpp"
#include "labels/labels.hpp"
#include "labels/layout.hpp"
#include "labels/typeface.hpp"

namespace zm::labels {

using namespace std::string_view_literals;

// The literal is split after \x1D because a hex escape takes in all hex digits that follow it, and
// the alphabet starts with A–F.
const std::string_view testCodeContent =
    "\xE8" "Zenvir\x1D" "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789\x1D" "!\"%&'()*+,-./_:;=<>?"sv;
// Tells the user, in Russian, that a much smaller frame means another resolution and that a frame
// at the edge calls for an offset correction.
const std::string_view densityHint = "Рамка сильно меньше? Другое разрешение. У края? Поправьте сдвиг";

int fitDensityHint(const Raster& r, Dots dots, int indent) {
  for (double mm : {1.8, 1.6, 1.5}) {
    const int size = dots(mm);
    // Without a font TextAdvance is 0, which passes wherever the indents leave room; DrawText then
    // draws nothing.
    if (TextAdvance(densityHint, size) <= r.Width() - 2 * indent) return size;
  }
  return 0;
}

namespace {

struct Line {
  std::string text;
  int size;
};

std::string upper(std::string s) {
  // The unsigned cast matters: toupper is undefined for negative char values.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The darkness as the profile's language sends it.
std::string darknessLine(const config::Profile& p) {
  if (p.Language == "zpl") return fmt::format("DARKNESS {}", zplDarkness(p.Darkness));
  if (p.Language == "ezpl") return fmt::format("DARKNESS {}", ezplDarkness(p.Darkness));
  return fmt::format("DENSITY {}", p.Darkness);
}

std::vector<Line> textLines(const config::Profile& p, Dots dots, std::string_view title, std::string_view subtitle) {
  const bool low = p.LabelHeightMm < 25;
  const int titleSize = dots(low ? 2 : 2.6), size = dots(low ? 1.5 : 1.8);
  // The order counts: on a short label TestLabelRaster drops lines from the end.
  return {
      {std::string(title), titleSize},
      {fmt::format("{} {} DPI  {}x{} MM", upper(p.Language), p.DPI, trimNumber(p.LabelWidthMm), trimNumber(p.LabelHeightMm)),
       size},
      {std::string(subtitle), size},
      {darknessLine(p), size},
      {fmt::format("SPEED {} GAP {}", p.Speed, trimNumber(p.GapMm)), size},
  };
}

// Draws the symbol at (q, q), as large as the label allows up to 0.5 mm
// modules; returns its side in dots, 0 when there is no symbol.
int drawCode(Raster& r, int q, Dots dots) {
  // The content never changes: encode it once.
  static const Result<Modules> code = dataMatrix(testCodeContent);
  if (!code) return 0;
  // n is a divisor below, so a successful symbol must have at least one row.
  const int n = static_cast<int>(code->size());
  // At 203 dpi a 40 mm high label has 320 dots and q is 24; with n = 40, 272 / 40 = 6 is capped at
  // dots(0.5) = 4. On a tiny label the module stays at 1 and the raster clips the symbol.
  const int module = std::max(1, std::min((r.Height() - 2 * q) / n, dots(0.5)));
  r.DrawModules(q, q, *code, module);
  return n * module;
}

}  // namespace

Raster TestLabelRaster(const config::Profile& profile, std::string_view title, std::string_view subtitle) {
  const config::Profile p = profile.Normalize();
  const Dots dots{p.DPI};
  const int w = std::max(1, dots(p.LabelWidthMm)), h = std::max(1, dots(p.LabelHeightMm));
  Raster r(w, h);

  const int margin = dots(2), line = std::max(1, dots(0.4));
  r.StrokeRect(margin, margin, w - 2 * margin, h - 2 * margin, line);

  // The symbol sits 3 mm in; without it the text takes its place.
  const int q = dots(3);
  const int extent = drawCode(r, q, dots);

  int x = q + extent + dots(2), y = q;
  // With less than 22 mm left beside the symbol, the text goes below it.
  if (w - x < dots(22)) x = q, y = q + extent + dots(1.5);
  const int spacing = dots(p.LabelHeightMm < 25 ? 1 : 2.2);

  const int indent = margin + line + dots(0.4);
  int hint = fitDensityHint(r, dots, indent);
  const int hintTop = h - indent - hint / 4 - hint;
  if (hintTop < q + extent + dots(0.5)) hint = 0;  // it would touch the symbol
  // The lowest edge the settings lines may reach: above the hint or, without one, above the frame.
  const int bottom = hint > 0 ? hintTop - dots(0.6) : h - indent - dots(1.4);

  for (const Line& l : textLines(p, dots, title, subtitle)) {
    if (bottom < y + l.size) break;
    r.DrawText(x, y, l.text, l.size);
    y += l.size + spacing;
  }
  if (hint > 0) r.DrawText(indent, hintTop, densityHint, hint);

  const auto [dx, dy] = p.OffsetDots();
  if (dx != 0 || dy != 0) return r.Shifted(dx, dy);
  return r;
}

std::string TestLabel(const config::Profile& profile, std::string_view title, std::string_view subtitle) {
  const config::Profile p = profile.Normalize();
  const Raster r = TestLabelRaster(p, title, subtitle);
  if (p.Language == "zpl") return encodeZPL(r, p, 1);
  if (p.Language == "ezpl") return encodeEZPL(r, p, 1);
  // Any other language gets TSPL, as in darknessLine.
  return encodeTSPL(r, p, 1);
}

}  // namespace zm::labels
