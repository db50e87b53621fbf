/*
 * Tests the printed test label, first as an image and then as a finished job. Profiles differ in
 * language, resolution, size and offset, and the raster is probed for ink at positions worked out
 * from the layout. Text is located by counting bands of inked rows, or compared with the same text
 * drawn alone. The last test takes the bitmap out of each job and compares it with the preview, so
 * what is shown and what is sent must agree.
 */
#include <gtest/gtest.h>

#include "core/encoding.hpp"
#include "labels/labels.hpp"
#include "labels/layout.hpp"
#include "scan.hpp"

namespace zm::labels {
namespace {

config::Profile profile(std::string lang, int dpi, double w, double h) {
  config::Profile p = config::DefaultProfile();
  p.Language = std::move(lang);
  p.DPI = dpi;
  p.LabelWidthMm = w;
  p.LabelHeightMm = h;
  return p;
}

Raster label(const config::Profile& p) { return TestLabelRaster(p, TestLabelTitle, "NET 192.168.1.50"); }

// The ranges are half open: x1 and y1 are not looked at.
bool inkIn(const Raster& r, int x0, int y0, int x1, int y1) {
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x)
      if (r.Get(x, y)) return true;
  return false;
}

// Runs of rows with ink in columns x0…x1−1: one per line of text.
int inkBands(const Raster& r, int x0, int x1, int y0, int y1) {
  int bands = 0;
  bool prev = false;
  for (int y = y0; y < y1; ++y) {
    const bool ink = inkIn(r, x0, y, x1, y + 1);
    // Counts each change from an empty row to an inked one, so two lines of text need at least one
    // blank row between them to count as two.
    bands += ink && !prev;
    prev = ink;
  }
  return bands;
}

TEST(TestLabelRaster, StandardLabelAt203Dpi) {
  const Raster r = label(config::DefaultProfile());
  // At 203 dpi a millimetre is about 8 dots, so 58 × 30 mm gives 464 × 240.
  ASSERT_EQ(r.Width(), 464);
  ASSERT_EQ(r.Height(), 240);
  // Frame: 16 dots in, 3 dots thick, on all four sides.
  for (int t = 0; t < 3; ++t) {
    EXPECT_TRUE(r.Get(16 + t, 120) && r.Get(447 - t, 120) && r.Get(232, 16 + t) && r.Get(232, 223 - t)) << t;
  }
  EXPECT_FALSE(r.Get(15, 120) || r.Get(19, 120) || r.Get(444, 120) || r.Get(448, 120));
  EXPECT_FALSE(r.Get(232, 15) || r.Get(232, 19) || r.Get(232, 220) || r.Get(232, 224));
  // Symbol: 36 modules of 4 dots from (24, 24); its corner module is dark,
  // its top row dotted, its left column solid.
  EXPECT_TRUE(inkIn(r, 24, 24, 25, 25));
  EXPECT_FALSE(inkIn(r, 20, 20, 24, 168) || inkIn(r, 20, 20, 168, 24));
  // Module edges are 4 dots apart: (27, 27) is the last dot of the dark corner module, x 28 starts
  // the light one beside it and x 32 the next dark one. The symbol ends at 24 + 144 − 1 = 167.
  EXPECT_TRUE(r.Get(27, 27) && !r.Get(28, 24) && r.Get(32, 24) && r.Get(24, 167) && r.Get(167, 167));
  EXPECT_FALSE(inkIn(r, 20, 168, 184, 221));  // nothing under the symbol: no hint fits 58 mm
  // Text starts 16 dots right of the symbol, at 24 + 144 + 16 = 184. The bounds 444 and 221 stop
  // short of the frame, whose ink would join the lines into one band.
  EXPECT_EQ(inkBands(r, 184, 444, 20, 221), 5);
}

TEST(TestLabelRaster, DataMatrixScansBackWithFNC1First) {
  const struct {
    config::Profile p;
    double offX, offY;
  } cases[] = {
      {profile("tspl", 203, 58, 30), 0, 0},
      {profile("zpl", 300, 43, 25), 0, 0},
      {profile("ezpl", 203, 30, 40), 1.5, -0.5},
      {profile("tspl", 600, 40, 30), 0, 0},
  };
  // Taken by copy, because the offsets are written into the profile.
  for (auto c : cases) {
    c.p.OffsetXMm = c.offX, c.p.OffsetYMm = c.offY;
    auto scan = testing::ScanDataMatrix(label(c.p));
    ASSERT_TRUE(scan) << c.p.DPI << " dpi " << c.p.LabelWidthMm;
    EXPECT_EQ(scan->codewords.front(), 232);  // FNC1: a GS1 symbol
    EXPECT_EQ(scan->text, testCodeContent);
  }
}

TEST(TestLabelRaster, TextPlacementLinesAndHint) {
  const struct {
    const char* name;
    double w, h;
    bool textRight;
    int lines;
    bool hint;
  } cases[] = {
      {"standard", 58, 30, true, 5, false},
      {"lines cut at the bottom", 58, 25, true, 4, false},
      {"low label, small text", 58, 24.5, true, 5, false},
      {"narrow: text under the symbol", 30, 40, false, 3, false},
      {"wide: hint fits", 100, 50, true, 5, true},
      {"hint would touch the symbol", 100, 25, true, 4, false},
  };
  for (const auto& c : cases) {
    const config::Profile p = profile("tspl", 203, c.w, c.h);
    const Raster r = label(p);
    const Dots dots{203};
    // The layout is worked out again here, so a change to the label's measures has to be repeated.
    // At 203 dpi q is 24 and indent is 16 + 3 + 3 = 22, just inside the frame.
    const int q = dots(3), indent = dots(2) + dots(0.4) + dots(0.4);
    // Modules are as large as the height allows, but from 1 dot to half a millimetre. For 58 × 30
    // mm, (240 − 48) / 36 gives 5 and the cap of 4 applies, so the symbol is 144 dots wide.
    const int n = 36, extent = n * std::max(1, std::min((r.Height() - 2 * q) / n, dots(0.5)));
    const int right = q + extent + dots(2), symbolBottom = q + extent;
    const int inner = r.Width() - indent, bottom = r.Height() - indent;
    EXPECT_EQ(inkIn(r, right, q, inner, symbolBottom), c.textRight) << c.name;
    // Text is looked for beside the symbol, or across the label below it when the space on the
    // right is too narrow.
    const int bands = c.textRight ? inkBands(r, right, inner, q, bottom) : inkBands(r, q, inner, symbolBottom + 1, bottom);
    // The hint runs from under the symbol into the text columns, so it adds a band there as well.
    EXPECT_EQ(bands, c.lines + (c.hint ? 1 : 0)) << c.name;
    if (c.textRight) {
      EXPECT_EQ(inkIn(r, indent, symbolBottom + 1, right, bottom), c.hint) << c.name;
    }
  }
}

TEST(TestLabelRaster, DarknessLineIsWhatTheEncoderSends) {
  const struct {
    const char* lang;
    const char* line;
  } cases[] = {{"zpl", "DARKNESS 16"}, {"ezpl", "DARKNESS 10"}, {"tspl", "DENSITY 8"}};
  for (const auto& c : cases) {
    const Raster r = label(profile(c.lang, 203, 58, 30));
    // Fourth line on the standard label: title 21 + 18, two lines of 14 + 18.
    Raster want(r.Width(), r.Height());
    want.DrawText(184, 127, c.line, 14);
    for (int y = 127; y < 146; ++y)
      for (int x = 184; x < 444; ++x) ASSERT_EQ(r.Get(x, y), want.Get(x, y)) << c.lang << " at " << x << "," << y;
  }
}

TEST(TestLabelRaster, OffsetsShiftEveryDot) {
  const Raster plain = label(config::DefaultProfile());
  // Offsets are rounded to whole dots: 0.1 mm is about 0.8 of a dot and moves the image by 1. Dots
  // that move in from outside must be white, which Get returns beyond the edges.
  const struct {
    double x, y;
    int dx, dy;
  } cases[] = {{1.0, 0, 8, 0}, {0, -1.0, 0, -8}, {0.1, 0, 1, 0}, {10, 10, 80, 80}};
  for (const auto& c : cases) {
    config::Profile p = config::DefaultProfile();
    p.OffsetXMm = c.x, p.OffsetYMm = c.y;
    const Raster r = label(p);
    for (int y = 0; y < r.Height(); ++y)
      for (int x = 0; x < r.Width(); ++x)
        ASSERT_EQ(r.Get(x, y), plain.Get(x - c.dx, y - c.dy)) << c.x << "," << c.y << " at " << x << "," << y;
  }
  config::Profile far = config::DefaultProfile();
  far.OffsetXMm = 10;
  EXPECT_LT(label(far).BlackCount(), plain.BlackCount());  // the frame's right band fell off
}

// The bitmap each job carries, read back the way the printer reads it.
std::string jobBitmap(const std::string& job, const std::string& lang, int rowBytes, int height) {
  if (lang == "tspl") {
    size_t at = job.find("BITMAP ");
    // Five commas separate the arguments from the data. The length comes from the raster size,
    // because the binary data may itself contain commas or line breaks.
    for (int commas = 0; commas < 5; ++commas) at = job.find(',', at) + 1;
    std::string bits = job.substr(at, static_cast<size_t>(rowBytes) * height);
    // Undoes the inversion, so the result compares with Packed(false).
    for (char& b : bits) b = static_cast<char>(~b);
    return bits;
  }
  if (lang == "zpl") {
    // Starts on the comma after ^GFA, so four steps lead past the two totals and the row size.
    // Only plain hex can be read this way, which holds while the job is too small to be
    // compressed.
    size_t start = job.find("^GFA,") + 4;
    for (int commas = 0; commas < 4; ++commas) start = job.find(',', start) + 1;
    return *HexDecode(job.substr(start, job.find("^FS") - start));
  }
  std::string bits;
  // Each row is G, a count byte, the data and a two-byte line break. The loop ends at the E line.
  // Rows come back in image order only with direction 1, the default.
  for (size_t at = job.find("~G\r\n") + 4; job[at] == 'G'; at += 2 + rowBytes + 2)
    bits += job.substr(at + 2, rowBytes);
  return bits;
}

TEST(TestLabel, JobCarriesThePreviewImageAndTheNormalizedSettings) {
  const std::pair<const char*, const char*> cases[] = {
      {"tspl", "DENSITY 15\r\nSPEED 4\r\n"}, {"zpl", "~SD30\n^PR4\n"}, {"ezpl", "^H19\r\n^S4\r\n"}};
  for (auto [lang, settings] : cases) {
    config::Profile p = profile(lang, 301, 43.5, 27);  // normalized to 203 dpi for both
    p.OffsetXMm = -0.7, p.OffsetYMm = 1.2;
    // Both values are out of range and must be normalized: darkness 20 becomes 15, sent as 30 in
    // ZPL and 19 in EZPL, and speed 0 becomes 4.
    p.Darkness = 20, p.Speed = 0;
    const Raster preview = TestLabelRaster(p, TestLabelTitle, "USB001");
    const std::string job = TestLabel(p, TestLabelTitle, "USB001");
    // 43.5 mm at 8 dots each is 348, which shows that the 301 dpi were replaced by 203 for the
    // preview too.
    EXPECT_EQ(preview.Width(), 348);
    EXPECT_TRUE(jobBitmap(job, lang, preview.RowBytes(), preview.Height()) == preview.Packed(false)) << lang;
    EXPECT_NE(job.find(settings), std::string::npos) << lang;
  }
}

}  // namespace
}  // namespace zm::labels
