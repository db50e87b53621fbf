/*
 * Checks where the parts of a prompt window are placed and which texts it shows, without drawing
 * anything. A fake measurer gives each letter a fixed width, so the expected boxes can be worked
 * out by hand. layoutPrompt takes the DPI, that measurer and a Prompt, and returns the boxes with
 * the cleaned and cut texts; Shown gives those texts alone.
 */
#include <gtest/gtest.h>

#include "desktop/layout.hpp"
#include "text/utf8.hpp"

namespace zm::desktop {
namespace {

// Counts code points and not bytes, so "я" is one letter although it takes two bytes.
size_t letters(std::string_view s) { return text::DecodeUTF8(s).size(); }

// Every letter is 7 px wide at 96 DPI (scaled with the DPI); a text wraps
// to as many lines as its width needs, 20 px each.
class FakeMeasurer : public Measurer {
 public:
  explicit FakeMeasurer(int dpi) : dpi_(dpi) {}
  // The font is ignored. At 144 DPI a letter is 10.5 px wide, rounded to 11.
  int textWidth(FontKind, std::string_view s) const override { return static_cast<int>(letters(s)) * Scaled(dpi_, 7); }
  int textHeight(FontKind f, std::string_view s, int width) const override {
    const int w = textWidth(f, s);
    // Rounds up to whole lines: 1680 px of text in a width of 444 gives (1680 + 443) / 444 = 4
    // lines, 80 px at 96 DPI. Empty text has no height at all.
    return w == 0 ? 0 : (w + width - 1) / width * Scaled(dpi_, 20);
  }

 private:
  int dpi_;
};

// The common starting point with each part filled in; tests change or clear only the fields they
// are about.
Prompt twoButtons() {
  Prompt p;
  p.Instruction = "Подключить?";
  p.Facts = {{"ИНН", "7701234567"}, {"Запросил", "a@b.ru"}};
  p.Content = "Компания сможет печатать.";
  p.Caution = "Не нажимали?";
  p.DeclineLabel = "Нет";
  p.AcceptLabel = "Подключить к этому кабинету";  // 27 letters: wider than the minimum
  return p;
}

TEST(Layout, BoxesAtTwoDPIs) {
  struct Case {
    int dpi;
    int width;
    Box header, logo, brand, close, icon, title;
    int labelWidth;  // the fact label column
    // Only the widths of these two are compared; positions are checked by their relation to the
    // window's edges and to each other.
    Box decline, accept;
  };
  // 96 DPI: margin 28, inner width 444; "Запросил" is 8 letters (56 px).
  // 144 DPI: margin 42, inner width 666; 8 letters of 11 px.
  const Case cases[] = {
      {96, 500, {0, 0, 500, 60}, {28, 15, 30, 30}, {70, 0, 374, 60}, {454, 12, 36, 36}, {28, 85, 28, 28},
       {66, 84, 406, 30}, 16 + 56, {0, 0, 120, 40}, {0, 0, 27 * 7 + 40, 40}},
      {144, 750, {0, 0, 750, 90}, {42, 23, 45, 45}, {105, 0, 561, 90}, {681, 18, 54, 54}, {42, 128, 42, 42},
       {99, 126, 609, 45}, 24 + 88, {0, 0, 180, 60}, {0, 0, 27 * 11 + 60, 60}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dpi);
    Prompt p = twoButtons();
    // The tone brings in the icon, which pushes the title right by 28 px plus a gap of 10: x goes
    // from 28 to 66 and the width from 444 to 406.
    p.Tone = ToneWarning;
    const Layout l = layoutPrompt(c.dpi, FakeMeasurer(c.dpi), p);
    EXPECT_EQ(l.width, c.width);
    EXPECT_EQ(l.header, c.header);
    EXPECT_EQ(l.logo, c.logo);
    EXPECT_EQ(l.brand, c.brand);
    EXPECT_EQ(l.close, c.close);
    EXPECT_EQ(l.icon, c.icon);
    EXPECT_EQ(l.title, c.title);
    ASSERT_EQ(l.facts.size(), 2u);
    // The column is as wide as the longest label plus a gap: 8 * 7 + 16 = 72 px at 96 DPI.
    EXPECT_EQ(l.facts[0].label.w, c.labelWidth);
    EXPECT_EQ(l.facts[0].value.x, l.facts[0].label.x + c.labelWidth);
    // The value takes the rest of the row up to the right margin.
    EXPECT_EQ(l.facts[0].label.x + l.facts[0].label.w + l.facts[0].value.w, c.width - Scaled(c.dpi, 28));
    // Both buttons in one row, accept flush right, the minimum width for "Нет".
    EXPECT_EQ(l.decline.w, c.decline.w);
    EXPECT_EQ(l.accept.w, c.accept.w);
    EXPECT_EQ(l.accept.x + l.accept.w, c.width - Scaled(c.dpi, 28));
    EXPECT_EQ(l.decline.x + l.decline.w + Scaled(c.dpi, 10), l.accept.x);
    EXPECT_EQ(l.decline.y, l.accept.y);
    EXPECT_EQ(l.decline.h, Scaled(c.dpi, 40));
    // The window's height follows from its contents: the bottom of the buttons plus a margin.
    EXPECT_EQ(l.height, l.decline.Bottom() + Scaled(c.dpi, 24));
  }
}

TEST(Layout, VerticalFlowWithoutIcon) {
  const Layout l = layoutPrompt(96, FakeMeasurer(96), twoButtons());
  // No icon: the instruction spans the inner width and is one line high.
  EXPECT_EQ(l.icon, Box{});
  EXPECT_EQ(l.title, (Box{28, 84, 444, 20}));
  // The title ends at 84 + 20 = 104, and the facts begin 16 px below it. Each later box hangs on
  // the one above, so a changed gap moves everything beneath it.
  EXPECT_EQ(l.facts[0].label, (Box{28, 120, 72, 20}));
  EXPECT_EQ(l.facts[1].label.y, 120 + 20 + 6);
  EXPECT_EQ(l.content, (Box{28, 146 + 20 + 6 + 10, 444, 20}));
  EXPECT_EQ(l.caution, (Box{28, 182 + 20 + 8, 444, 20}));
  // The caution ends at 230; gaps of 8 and 14 put the buttons at 252, and 40 px of button with a
  // margin of 24 make the window 316 px high.
  EXPECT_EQ(l.decline.y, 210 + 20 + 8 + 14);
  EXPECT_EQ(l.height, 252 + 40 + 24);
}

TEST(Layout, OneButtonSitsAtTheRightEdge) {
  Prompt p = twoButtons();
  p.AcceptLabel.clear();
  p.DeclineLabel = "Закрыть окно и больше не спрашивать";  // 35 letters
  const Layout l = layoutPrompt(96, FakeMeasurer(96), p);
  // The button is 35 * 7 + 40 = 285 px wide and ends at the right margin, 472, so it starts at
  // 187.
  EXPECT_EQ(l.decline, (Box{472 - 35 * 7 - 40, l.decline.y, 35 * 7 + 40, 40}));
  EXPECT_EQ(l.accept, Box{});
}

TEST(Layout, BlankFactsTakeNoSpace) {
  Prompt with = twoButtons(), without = twoButtons();
  // Put between the two real facts, so that a row kept for it would shift the one after it.
  with.Facts.insert(with.Facts.begin() + 1, Fact{"Очень длинная метка", " \t\n "});
  with.Facts.push_back(Fact{"Ещё более длинная метка", "\u00A0\u200F\u3000\x01"});  // nothing visible either
  const Layout a = layoutPrompt(96, FakeMeasurer(96), with), b = layoutPrompt(96, FakeMeasurer(96), without);
  EXPECT_EQ(a.facts, b.facts);  // the blank fact's label does not widen the column either
  EXPECT_EQ(a.height, b.height);
  EXPECT_EQ(a.texts.facts.size(), 2u);
}

TEST(Layout, NoFactsNoContentNoCaution) {
  Prompt p;
  p.Instruction = "Готово";
  p.DeclineLabel = "Закрыть";
  const Layout l = layoutPrompt(96, FakeMeasurer(96), p);
  EXPECT_TRUE(l.facts.empty());
  EXPECT_EQ(l.content, Box{});
  EXPECT_EQ(l.caution, Box{});
  // Absent parts take no room: the title ends at 104 and the gaps of 16 and 14 put the button at
  // 134.
  EXPECT_EQ(l.decline.y, 84 + 20 + 16 + 14);
}

TEST(Layout, LongTextsAreCutToTheirLimits) {
  struct Case {
    // A pointer to member lets one loop run the same checks on three different fields.
    std::string Prompt::*field;
    size_t limit, kept;
  };
  for (const Case& c : {Case{&Prompt::Instruction, 240, 239}, Case{&Prompt::Content, 400, 399},
                        Case{&Prompt::Caution, 400, 399}}) {
    // Tried at the limit, one above it and well above it. For the instruction, 240 letters stay
    // whole, while 241 become 239 and an ellipsis, which is 240 again.
    for (size_t n : {c.limit, c.limit + 1, c.limit + 60}) {
      Prompt p = twoButtons();
      std::string s;
      for (size_t i = 0; i < n; ++i) s += "я";
      p.*c.field = s;
      const ShownTexts t = Shown(p);
      const std::string& shown = c.field == &Prompt::Instruction ? t.instruction
                                 : c.field == &Prompt::Content   ? t.content
                                                                 : t.caution;
      SCOPED_TRACE(n);
      if (n <= c.limit) {
        EXPECT_EQ(shown, s);
      } else {
        // Counted in letters, because a cut by bytes would split a two-byte "я".
        EXPECT_EQ(letters(shown), c.kept + 1);
        EXPECT_TRUE(shown.ends_with("я…"));
      }
    }
  }
}

TEST(Layout, ThreeHundredLetterInstructionIsMeasuredCut) {
  // What the layout measures is what is drawn: 239 letters and "…".
  struct Recording : FakeMeasurer {
    using FakeMeasurer::FakeMeasurer;
    int textHeight(FontKind f, std::string_view s, int width) const override {
      // Only the instruction is noted; other texts are measured through the same method and would
      // overwrite it.
      if (f == FontInstruction) measured = std::string(s);
      return FakeMeasurer::textHeight(f, s, width);
    }
    // Mutable because textHeight is const.
    mutable std::string measured;
  } m(96);
  Prompt p = twoButtons();
  p.Instruction = std::string(300, 'w');
  const Layout l = layoutPrompt(96, m, p);
  EXPECT_EQ(m.measured, std::string(239, 'w') + "…");
  EXPECT_EQ(l.texts.instruction, m.measured);
  // Based on the 240 letters left after the cut, which fill 4 lines; all 300 would need 5.
  EXPECT_EQ(l.title.h, (240 * 7 + 443) / 444 * 20);
}

// Line breaks, tabs and other controls each become one space, direction marks vanish, and each
// broken byte turns into U+FFFD.
TEST(Layout, OutsideTextsBecomeOneLineOfPlainLetters) {
  const std::string kilobyte(1024, 'x');
  struct Case {
    std::string value, shown;
  } cases[] = {
      {"ООО\n«Ромашка»\r\tи\x01к", "ООО «Ромашка»  и к"},
      {"\u202Eulp.exe\u202C \u2066ИНН\u2069\u200F", "ulp.exe ИНН"},
      {"a\u2028b\u2029c\u0085d\x7f", "a b c d "},
      {"\xff\xfeok", "\uFFFD\uFFFDok"},
      {kilobyte, std::string(119, 'x') + "…"},
  };
  for (const Case& c : cases) {
    Prompt p;
    p.Instruction = c.value;
    p.Facts = {{"Компания", c.value}};
    const ShownTexts t = Shown(p);
    ASSERT_EQ(t.facts.size(), 1u);
    EXPECT_EQ(t.facts[0].Value, c.shown);
    // The limits differ: a fact's value is cut to 120 letters, an instruction to 240, so the long
    // text gives another result there.
    if (c.value != kilobyte) {
      EXPECT_EQ(t.instruction, c.shown);
    }
  }
}

}  // namespace
}  // namespace zm::desktop
