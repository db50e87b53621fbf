/*
 * Checks wrapping, widths and drawing on the regular and bold sans faces. Line widths are measured
 * with Advance on the face under test instead of being written as numbers, so the cases do not
 * depend on exact font metrics.
 */
#include <gtest/gtest.h>

#include "text/typeface.hpp"

namespace zm::text {
namespace {

// Wrap gives byte ranges into s, cut out here as strings. Size 14 must match the size used for the
// widths below.
std::vector<std::string> wrapped(const Typeface& f, std::string_view s, int width) {
  std::vector<std::string> out;
  for (const Span& sp : f.Wrap(s, 14, width)) out.emplace_back(s.substr(sp.begin, sp.end - sp.begin));
  return out;
}

TEST(Typeface, WrapsAtBlanksAndBreaksWordsWiderThanALine) {
  auto face = Typeface::Open(SansRegular(), Hinting::Smooth);
  ASSERT_TRUE(face);
  const Typeface& f = **face;
  // The exact width of both words: at this width they share a line, one unit less splits them.
  // Blanks at a break vanish, while those at the start or end of the text stay.
  const int two = f.Advance("Мостин печатает", 14);
  struct Case {
    std::string text;
    int width;
    std::vector<std::string> lines;
  } cases[] = {
      {"Мостин печатает этикетки", two, {"Мостин печатает", "этикетки"}},
      {"Мостин печатает   этикетки  ", two, {"Мостин печатает", "этикетки  "}},
      {"  Мостин", two, {"  Мостин"}},
      {"Мостин печатает", two, {"Мостин печатает"}},
      {"Мостин печатает", two - 1, {"Мостин", "печатает"}},
      {"ЖЖЖЖЖЖЖЖЖ", f.Advance("ЖЖЖ", 14), {"ЖЖЖ", "ЖЖЖ", "ЖЖЖ"}},
      {"Ж", 1, {"Ж"}},  // at least one letter per line
      {"Мостин\u00A0печатает", two - 1, {"Мостин\u00A0печатае", "т"}},  // no break at a no-break space
      {"", two, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(wrapped(f, c.text, c.width), c.lines);
  }
}

TEST(Typeface, BoldIsWiderAndBothHaveCyrillic) {
  auto regular = Typeface::Open(SansRegular(), Hinting::Smooth);
  auto bold = Typeface::Open(SansBold(), Hinting::Smooth);
  ASSERT_TRUE(regular && bold);
  EXPECT_GT((*bold)->Advance("Зенвир Мостин", 18), (*regular)->Advance("Зенвир Мостин", 18));
  for (const auto* f : {regular->get(), bold->get()}) {
    int inked = 0;
    // Counts glyphs with a non-empty bitmap, so both Cyrillic letters must really leave ink.
    f->Draw("Жё", 18, [&](const Glyph& g, long) { inked += g.width * g.rows > 0; });
    EXPECT_EQ(inked, 2);
    EXPECT_GT(f->Metrics(18).height, 18);
  }
  EXPECT_FALSE(Typeface::Open("not a font", Hinting::Crisp));
}

}  // namespace
}  // namespace zm::text
