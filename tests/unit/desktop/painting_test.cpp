#include <cstdlib>

#include <gtest/gtest.h>

#include "desktop/canvas.hpp"
#include "desktop/fonts.hpp"
#include "desktop/paint.hpp"

namespace zm::desktop {
namespace {

constexpr Color white{255, 255, 255};

bool nearly(Color a, Color b, int tolerance = 2) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

TEST(Canvas, EdgesAreCoveredByHalfAPixel) {
  Canvas c(30, 30);
  FillDisc(c, {10.5, 10.5}, 5, {0, 0, 0});
  EXPECT_EQ(c.At(10, 10), (Color{0, 0, 0}));
  EXPECT_TRUE(nearly(c.At(15, 10), {128, 128, 128}, 1));  // the edge runs through its centre
  EXPECT_EQ(c.At(17, 10), white);
  // A band inside the edge: the middle of the rectangle stays as it was.
  StrokeRoundRect(c, {20, 20, 10, 10}, 3, 2, {0, 0, 0});
  EXPECT_EQ(c.At(20, 25), (Color{0, 0, 0}));
  EXPECT_EQ(c.At(25, 25), white);
  EXPECT_EQ(c.At(20, 20), white);  // the rounded corner leaves it out
}

struct Painted {
  std::unique_ptr<Fonts> fonts;
  Layout layout;
  Canvas canvas{1, 1};
};

Painted paint(int dpi, const View& v, int tone = ToneNone) {
  Prompt p;
  p.Instruction = "Подключить к ООО «Ромашка»?";
  p.Facts = {{"ИНН", "7701234567"}};
  p.Content = "Компания сможет печатать на принтерах этого компьютера.";
  p.DeclineLabel = "Не подключать";
  p.AcceptLabel = "Подключить";
  p.Tone = tone;
  Painted out;
  out.fonts = std::move(*Fonts::Open(dpi));
  out.layout = layoutPrompt(dpi, *out.fonts, p);
  out.canvas = Canvas(out.layout.width, out.layout.height);
  PaintPrompt(out.canvas, *out.fonts, out.layout, tone, v);
  return out;
}

TEST(Paint, HeaderGradientAndButtonStates) {
  const View open{true, TargetDecline, false, TargetNone, TargetNone};
  View closed = open;
  closed.acceptOpen = false;
  const Painted a = paint(96, open), b = paint(96, closed);
  const Canvas& c = a.canvas;
  const int y = 58;  // under the mark and the name
  EXPECT_TRUE(nearly(c.At(0, y), {61, 10, 132}, 1));
  EXPECT_TRUE(nearly(c.At(300, y), {74, 12, 157}, 1));
  EXPECT_TRUE(nearly(c.At(499, y), {86, 27, 176}, 1));
  // Left of the accept label, mid-height: the primary gradient; closed, 55 % white over it.
  const Box& acc = a.layout.accept;
  const Color enabled = c.At(acc.x + 6, acc.y + acc.h / 2), disabled = b.canvas.At(acc.x + 6, acc.y + acc.h / 2);
  EXPECT_TRUE(nearly(enabled, Mix({90, 27, 181}, {74, 12, 157}, 0.5), 3));
  EXPECT_TRUE(nearly(disabled, Mix(enabled, white, 0.55)));
  // The decline button is white inside its outline.
  EXPECT_EQ(c.At(a.layout.decline.x + 6, a.layout.decline.y + a.layout.decline.h / 2), white);
}

TEST(Paint, FocusRingOnlyAfterKeyboardUse) {
  for (int dpi : {96, 144}) {
    View v{true, TargetAccept, true, TargetNone, TargetNone};
    const Painted withRing = paint(dpi, v);
    v.keyboard = false;
    const Painted without = paint(dpi, v);
    const Box& acc = withRing.layout.accept;
    // The ring's band starts s(3) outside the button.
    const int x = acc.x - Scaled(dpi, 3), y = acc.y + acc.h / 2;
    EXPECT_TRUE(nearly(withRing.canvas.At(x, y), {106, 47, 209}, 8)) << dpi;
    EXPECT_EQ(without.canvas.At(x, y), white) << dpi;
  }
}

TEST(Paint, TextsStayInsideTheirBoxes) {
  const Painted p = paint(144, {}, ToneError);
  const Layout& l = p.layout;
  auto inked = [&](int x0, int y0, int x1, int y1) {
    int n = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) n += p.canvas.At(x, y) != white;
    return n;
  };
  EXPECT_GT(inked(l.content.x, l.content.y, l.content.x + l.content.w, l.content.Bottom()), 500);
  EXPECT_GT(l.content.h, p.fonts->LineHeight(FontBody));  // wrapped
  // Nothing between the content's right edge and the window's, below the header.
  EXPECT_EQ(inked(l.content.x + l.content.w + 1, l.header.Bottom(), l.width, l.decline.y - 4), 0);
  // The error disc is red at its centre.
  EXPECT_TRUE(nearly(p.canvas.At(l.icon.x + l.icon.w / 4, l.icon.y + l.icon.h / 2), {179, 38, 30}));
}

TEST(Paint, MarkIconIsTransparentOutsideItsSquare) {
  const auto icon = MarkIcon(32);
  ASSERT_EQ(icon.size(), 32u * 32u);
  EXPECT_EQ(icon[0] >> 24, 0u);
  EXPECT_EQ(icon[16 * 32 + 1], 0xFF4A0C9Du);  // brand purple, opaque
}

}  // namespace
}  // namespace zm::desktop
