/*
 * Covers the dot image behind the labels and the DataMatrix symbols drawn on it. Shapes are
 * compared as rows of text, shifts dot by dot with the source, and text by its extent or by equal
 * packed bytes. Symbols are checked twice: by their module grid, and by drawing them on a raster
 * for an independent decoder to read. Several tests depend on dots outside the raster reading as
 * white.
 */
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "labels/datamatrix.hpp"
#include "labels/raster.hpp"
#include "labels/typeface.hpp"
#include "scan.hpp"

namespace zm::labels {
namespace {

using testing::FromArt;
using testing::ToArt;

TEST(Raster, DotsOutsideAreIgnoredAndPackedRowsKeepTheirSpareBits) {
  Raster r(10, 2);
  // Three of these dots lie inside and four just past an edge, so the count of 3 shows that the
  // others left no trace.
  for (auto [x, y] : {std::pair{0, 0}, {9, 0}, {3, 1}, {-1, 0}, {10, 0}, {0, 2}, {0, -1}}) r.Set(x, y);
  EXPECT_EQ(r.RowBytes(), 2);
  EXPECT_EQ(r.BlackCount(), 3);
  EXPECT_FALSE(r.Get(10, 0));
  EXPECT_FALSE(r.Get(-1, 0));
  EXPECT_EQ(r.Packed(false), std::string("\x80\x40\x10\x00", 4));
  // Inverted, the six spare bits of each row's last byte turn to 1.
  EXPECT_EQ(r.Packed(true), std::string("\x7f\xbf\xef\xff", 4));
}

TEST(Raster, StrokeRectDrawsFourBandsInsideTheBox) {
  Raster r(9, 7);
  r.StrokeRect(1, 1, 7, 5, 2);
  // The vector stands in parentheses because the macro would otherwise split its arguments at the
  // commas inside the braces.
  EXPECT_EQ(ToArt(r), (std::vector<std::string>{
                          ".........",
                          ".#######.",
                          ".#######.",
                          ".##...##.",
                          ".#######.",
                          ".#######.",
                          ".........",
                      }));
  Raster thin(5, 4);
  // The box covers columns -1 to 5, so both side bands fall outside the five columns and only the
  // top and bottom lines remain.
  thin.StrokeRect(-1, 1, 7, 3, 0);  // thickness below 1 draws 1; clipped at the edges
  EXPECT_EQ(ToArt(thin), (std::vector<std::string>{".....", "#####", ".....", "#####"}));
}

TEST(Raster, DrawModulesFillsSquaresPerDarkModule) {
  Raster r(6, 5);
  // The outer index of Modules is the row, the inner one the column. Module (1, 1) starts at dot 1
  // + 1 × 2 = 3 both ways.
  r.DrawModules(1, 1, Modules{{true, false}, {false, true}}, 2);
  EXPECT_EQ(ToArt(r), (std::vector<std::string>{
                          "......",
                          ".##...",
                          ".##...",
                          "...##.",
                          "...##.",
                      }));
}

TEST(Raster, ShiftedMovesEveryDotAndDropsThosePastAnEdge) {
  // The fixed seed gives the same pattern on each run, so a failing dot can be found again.
  std::mt19937 rng(7);
  Raster src(37, 9);
  for (int y = 0; y < src.Height(); ++y)
    for (int x = 0; x < src.Width(); ++x)
      if (rng() % 3 == 0) src.Set(x, y);
  // Covers whole-byte shifts (8), byte and bit together (13), both signs, one column or row left
  // over (36 and -8), and shifts that clear everything.
  const std::pair<int, int> cases[] = {{0, 0}, {1, 0}, {8, 0}, {13, 2}, {-1, 0}, {-8, -1}, {-19, 3},
                                       {36, 0}, {37, 0}, {-37, 0}, {0, 9}, {5, -8}, {-300, 0}};
  for (auto [dx, dy] : cases) {
    const Raster got = src.Shifted(dx, dy);
    ASSERT_EQ(got.Width(), src.Width());
    for (int y = 0; y < src.Height(); ++y)
      for (int x = 0; x < src.Width(); ++x)
        ASSERT_EQ(got.Get(x, y), src.Get(x - dx, y - dy)) << "shift " << dx << "," << dy << " at " << x << "," << y;
    // Nothing may leak into the spare bits the encoders send.
    const std::string packed = got.Packed(false);
    // 37 dots take five bytes, leaving three spare bits at the end of each row, which is the mask
    // 0x07.
    for (int y = 0; y < got.Height(); ++y) EXPECT_EQ(packed[y * 5 + 4] & 0x07, 0) << dx;
  }
  EXPECT_EQ(Raster(0, 0).Shifted(1, 1).Width(), 1);
}

TEST(Raster, PNGIsAnEightBitGreyImageOfTheSameDots) {
  const Raster r = FromArt({
      "#..#......#",
      ".##........",
      "..........#",
  });
  auto png = r.PNG();
  ASSERT_TRUE(png) << png.error().Text();
  auto grey = testing::ReadGreyPNG(*png);
  ASSERT_TRUE(grey);
  ASSERT_EQ(grey->width, 11);
  ASSERT_EQ(grey->height, 3);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 11; ++x) EXPECT_EQ(grey->pix[y * 11 + x], r.Get(x, y) ? 0 : 255) << x << "," << y;
}

TEST(Raster, DrawTextInksInsideItsBoxAndReturnsTheAdvance) {
  Raster r(200, 40);
  EXPECT_EQ(r.DrawText(5, 5, "", 20), 0);
  // Size 3 is too small to draw: there is neither ink nor advance.
  EXPECT_EQ(r.DrawText(5, 5, "ZENVIR", 3), 0);
  EXPECT_EQ(r.BlackCount(), 0);

  const int adv = r.DrawText(10, 5, "Рамка ZENVIR", 16);
  EXPECT_EQ(adv, TextAdvance("Рамка ZENVIR", 16));
  EXPECT_GT(adv, 60);
  EXPECT_GT(r.BlackCount(), 100);
  // The minima start far above any dot, so a drawing without ink fails the check on minY.
  int minX = 1 << 30, maxX = -1, minY = 1 << 30;
  for (int y = 0; y < r.Height(); ++y)
    for (int x = 0; x < r.Width(); ++x)
      if (r.Get(x, y)) minX = std::min(minX, x), maxX = std::max(maxX, x), minY = std::min(minY, y);
  EXPECT_GE(minX, 10);
  EXPECT_LE(maxX, 10 + adv);
  EXPECT_GT(minY, 5);  // capitals start below the line box's top
  EXPECT_LT(minY, 12);
}

TEST(Raster, TextDrawnFromSeveralThreadsComesOutTheSame) {
  auto draw = [] {
    Raster r(400, 30);
    r.DrawText(0, 0, "Поправьте сдвиг 0123456789", 18);
    return r.Packed(false);
  };
  const std::string want = draw();
  // Sized before the threads start, because each one keeps a reference to its own element and a
  // growing vector would move them.
  std::vector<std::string> got(4);
  std::vector<std::thread> threads;
  for (auto& g : got)
    threads.emplace_back([&g, &draw] {
      for (int i = 0; i < 20; ++i) g = draw();
    });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
}

TEST(Raster, TextIsTheSameAfterManySizes) {
  // Enough sizes to overflow the shared glyph store more than once.
  auto draw = [](int size) {
    Raster r(1200, 200);
    r.DrawText(0, 0, "Рамка сильно меньше? ZENVIR 0123", size);
    return r.Packed(false);
  };
  // The first drawing at size 18 is the reference. The fourteen other sizes come in between, so
  // the last drawing has to match even if its glyphs were made anew.
  const std::string want = draw(18);
  for (int size = 20; size <= 150; size += 10) EXPECT_FALSE(draw(size).empty());
  EXPECT_EQ(draw(18), want);
}

TEST(DataMatrix, PicksTheSmallestSquareAndKeepsRowsTopToBottom) {
  // The 10 × 10 symbol holds three codewords, so 1234567, with three pairs and a single digit,
  // needs the next size. Each A has to take a codeword of its own for the 32 to hold. The break
  // after \xE8 keeps the digits out of the escape.
  const struct {
    std::string text;
    size_t size;
  } cases[] = {
      {"\xE8" "01", 10},          // FNC1 and a digit pair: 2 codewords
      {"123456", 10},             // three digit pairs fill 10 × 10
      {"1234567", 12},
      {std::string(45, 'A'), 32},  // one codeword more than 26 × 26 holds
  };
  for (const auto& c : cases) {
    auto m = dataMatrix(c.text);
    ASSERT_TRUE(m) << c.text;
    ASSERT_EQ(m->size(), c.size) << c.text;
    const size_t n = c.size;
    // The finder: solid left column and bottom row, dotted top row and right column.
    for (size_t i = 0; i < n; ++i) {
      EXPECT_TRUE((*m)[i][0]);
      EXPECT_TRUE((*m)[n - 1][i]);
      EXPECT_EQ((*m)[0][i], i % 2 == 0);
      EXPECT_EQ((*m)[i][n - 1], i % 2 == 1);
    }
  }
}

TEST(DataMatrix, Errors) {
  auto empty = dataMatrix("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "пустой код для DataMatrix");
  // The largest symbol holds 1558 codewords, far fewer than this text needs.
  auto big = dataMatrix(std::string(3200, 'x'));
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Text().starts_with("DataMatrix: ")) << big.error().Text();
}

TEST(DataMatrix, ScansBackWithFNC1First) {
  const std::string text = "\xE8" "0104601234567890\x1D" "21abc";
  auto m = dataMatrix(text);
  ASSERT_TRUE(m);
  // Four dots per module and eight white dots on each side.
  Raster r(static_cast<int>(m->size()) * 4 + 16, static_cast<int>(m->size()) * 4 + 16);
  r.DrawModules(8, 8, *m, 4);
  auto scan = testing::ScanDataMatrix(r);
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->codewords.front(), 232);  // FNC1, not a shifted byte
  // The text can only match because the scanner helper reports FNC1 as the byte 0xE8.
  EXPECT_EQ(scan->text, text);
}

}  // namespace
}  // namespace zm::labels
