/*
 * Paints a whole prompt, or the program's mark, by blending shapes and text over what the canvas
 * already holds, so later calls cover earlier ones. PaintPrompt clears the canvas, then takes
 * boxes and texts from the Layout and the hover, press and focus state from the View; it keeps
 * nothing between calls. Button, ring and close-sign sizes follow the DPI through px or Scaled,
 * while the hub and the tone sign scale with the box they are drawn in. MarkIcon reuses the hub on
 * a canvas of its own.
 */
#include "desktop/paint.hpp"

#include <algorithm>

namespace zm::desktop {
namespace {

constexpr Color brandPurple{74, 12, 157};
constexpr Color headerLeft{61, 10, 132}, headerRight{86, 27, 176};
constexpr Color mainText{28, 27, 34}, secondaryText{111, 107, 125};
constexpr Color white{255, 255, 255};
constexpr Color primaryTop{90, 27, 181};
constexpr Color declineOutline{217, 213, 230}, declineHover{237, 232, 249}, declinePressed{225, 216, 245};
constexpr Color focusRing{106, 47, 209}, logoNode{230, 225, 245};
// Indexed by the Tone value; slot 0 only keeps the others in place, as paintTone returns before
// reading it for ToneNone.
constexpr Color toneColors[] = {{}, {217, 130, 11}, {179, 38, 30}, {30, 127, 63}};

Rect rect(const Box& b) { return {double(b.x), double(b.y), double(b.w), double(b.h)}; }

// A length in pixels at 96 DPI, for the window's DPI, unrounded.
double px(const Layout& l, double length) { return length * l.dpi / 96.0; }

Color headerAt(double t) {
  // Two blends that meet at brandPurple when t is 0.6, so no seam shows; t = 0.3 is halfway
  // through the first, t = 0.8 halfway through the second.
  return t < 0.6 ? Mix(headerLeft, brandPurple, t / 0.6) : Mix(brandPurple, headerRight, (t - 0.6) / 0.4);
}

// The hub on a 26-unit grid spanning `span` pixels from (x, y).
void paintHub(Canvas& c, double x, double y, double span) {
  const double u = span / 26;
  auto at = [&](double gx, double gy) { return Point{x + gx * u, y + gy * u}; };
  const Point centre = at(13, 13);
  StrokePaths(c, {{centre, at(13, 6)}, {centre, at(6.8, 16.8)}, {centre, at(19.2, 16.8)}}, 2.4 * u, white);
  // The discs come after the spokes so that they cover the spokes' ends.
  FillDisc(c, centre, 3.8 * u, white);
  for (Point node : {at(13, 5.4), at(6.2, 17.4), at(19.8, 17.4)}) FillDisc(c, node, 2.8 * u, logoNode);
}

void paintHeader(Canvas& c, const Fonts& fonts, const Layout& l, const View& v) {
  const Box& h = l.header;
  c.FillColumns(h.x, h.y, h.w, h.h, headerAt);
  const double side = l.logo.w;
  FillRoundRect(c, rect(l.logo), side * 8 / 30, white, 0.14);
  // On a 30-unit grid the hub takes 22 units with 4 left on each side; side is a double, so these
  // divisions keep their fractions.
  paintHub(c, l.logo.x + side * 4 / 30, l.logo.y + side * 4 / 30, side * 22 / 30);
  const double opacity = v.pressed == TargetClose ? 0.24 : v.hover == TargetClose ? 0.14 : 0;
  if (opacity > 0) FillRoundRect(c, rect(l.close), px(l, 8), white, opacity);
  const Point m{l.close.x + l.close.w / 2.0, l.close.y + l.close.h / 2.0};
  const double r = px(l, 5.5);
  StrokePaths(c, {{{m.x - r, m.y - r}, {m.x + r, m.y + r}}, {{m.x + r, m.y - r}, {m.x - r, m.y + r}}}, px(l, 1.6),
              white);
  const int top = l.brand.y + (l.brand.h - fonts.LineHeight(FontBrand)) / 2;
  fonts.DrawLine(c, FontBrand, "Зенвир Мостин", l.brand.x, top, white);
}

// The tone's disc and its white sign, on a 28-unit grid over the icon box.
void paintTone(Canvas& c, const Box& box, int tone) {
  if (tone < ToneWarning || tone > ToneSuccess) return;
  const double u = box.w / 28.0;
  auto at = [&](double gx, double gy) { return Point{box.x + gx * u, box.y + gy * u}; };
  FillDisc(c, at(14, 14), 14 * u, toneColors[tone]);
  const double w = 2.6 * u;
  if (tone == ToneWarning) {
    StrokePaths(c, {{at(14, 7.5), at(14, 15.5)}}, w, white);
    FillDisc(c, at(14, 20), 1.7 * u, white);
  } else if (tone == ToneError) {
    StrokePaths(c, {{at(9.5, 9.5), at(18.5, 18.5)}, {at(18.5, 9.5), at(9.5, 18.5)}}, w, white);
  } else {
    StrokePaths(c, {{at(8, 14.5), at(12.5, 19), at(20, 10)}}, w, white);
  }
}

// The primary button's colour at a row, after its state.
Color primaryAt(const Box& b, int y, bool disabled, bool pressed, bool hovered) {
  // Paint also asks for rows just outside the button, so the position is clamped: with b.h = 40
  // the row above the top gives -0.0125 and becomes 0.
  const Color base = Mix(primaryTop, brandPurple, std::clamp((y + 0.5 - b.y) / b.h, 0.0, 1.0));
  // Disabled wins over pressed and hovered, so a closed accept button looks the same under the
  // pointer.
  if (disabled) return Mix(base, white, 0.55);
  if (pressed) return Scale(base, 0.92);
  if (hovered) return Scale(base, 1.06);
  return base;
}

void paintPrimary(Canvas& c, const Layout& l, const Box& b, bool disabled, bool pressed, bool hovered) {
  const Rect r = rect(b);
  const double radius = px(l, 10);
  Paint(c, r, 1, [&](Point p) { return Coverage(RoundRectDistance(r, radius, p)); },
        [&](int y) { return primaryAt(b, y, disabled, pressed, hovered); });
}

void paintSecondary(Canvas& c, const Layout& l, const Box& b, bool pressed, bool hovered) {
  const Color fill = pressed ? declinePressed : hovered ? declineHover : white;
  FillRoundRect(c, rect(b), px(l, 10), fill);
  StrokeRoundRect(c, rect(b), px(l, 10), px(l, 1.25), declineOutline);
}

void paintLabel(Canvas& c, const Fonts& fonts, const Box& b, const std::string& label, Color color) {
  const int x = b.x + (b.w - fonts.textWidth(FontButton, label)) / 2;
  fonts.DrawLine(c, FontButton, label, x, b.y + (b.h - fonts.LineHeight(FontButton)) / 2, color);
}

void paintButtons(Canvas& c, const Fonts& fonts, const Layout& l, const View& v) {
  const bool two = !l.texts.acceptLabel.empty();
  const bool dPressed = v.pressed == TargetDecline, dHover = v.hover == TargetDecline;
  if (two) {
    paintSecondary(c, l, l.decline, dPressed, dHover);
    paintPrimary(c, l, l.accept, !v.acceptOpen, v.pressed == TargetAccept, v.hover == TargetAccept);
    paintLabel(c, fonts, l.accept, l.texts.acceptLabel, white);
  } else {
    // A lone decline button takes the primary look and is never disabled, since the delay applies
    // to accept alone.
    paintPrimary(c, l, l.decline, false, dPressed, dHover);
  }
  paintLabel(c, fonts, l.decline, l.texts.declineLabel, two ? brandPurple : white);
  if (!v.keyboard) return;
  const Box& f = v.focus == TargetAccept && two ? l.accept : l.decline;
  const int out = Scaled(l.dpi, 3);
  // The ring's radius grows by the same distance as its sides, which keeps its corners parallel to
  // the button's. At 144 DPI out is 5 and the radius 5 + 15 = 20; the 3-pixel band lies inside
  // that edge and leaves 2 pixels free.
  const Rect ring{double(f.x - out), double(f.y - out), double(f.w + 2 * out), double(f.h + 2 * out)};
  StrokeRoundRect(c, ring, out + px(l, 10), px(l, 2), focusRing);
}

void paintTexts(Canvas& c, const Fonts& fonts, const Layout& l) {
  fonts.DrawWrapped(c, FontInstruction, l.texts.instruction, l.title, mainText);
  for (size_t i = 0; i < l.facts.size(); ++i) {
    fonts.DrawWrapped(c, FontBody, l.texts.facts[i].Label, l.facts[i].label, secondaryText);
    fonts.DrawWrapped(c, FontBody, l.texts.facts[i].Value, l.facts[i].value, mainText);
  }
  fonts.DrawWrapped(c, FontBody, l.texts.content, l.content, mainText);
  fonts.DrawWrapped(c, FontCaution, l.texts.caution, l.caution, secondaryText);
}

}  // namespace

void PaintPrompt(Canvas& c, const Fonts& fonts, const Layout& l, int tone, const View& v) {
  // The canvas is reused from frame to frame, so the last picture, including a ring or hover that
  // has gone, must be erased first.
  c.Fill(white);
  paintHeader(c, fonts, l, v);
  paintTone(c, l.icon, tone);
  paintButtons(c, fonts, l, v);
  paintTexts(c, fonts, l);
}

std::vector<uint32_t> MarkIcon(int side) {
  Canvas c(side, side);
  const Rect square{0, 0, double(side), double(side)};
  c.Fill(brandPurple);  // the square's edge is in the alpha below
  paintHub(c, side * 4.0 / 30, side * 4.0 / 30, side * 22.0 / 30);
  std::vector<uint32_t> out;
  out.reserve(static_cast<size_t>(side) * side);
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      const auto a = static_cast<uint32_t>(255 * Coverage(RoundRectDistance(square, side * 0.22, {x + 0.5, y + 0.5})));
      const Color col = c.At(x, y);
      // With full alpha brandPurple packs to 0xFF4A0C9D; the colour is not scaled by alpha.
      out.push_back(a << 24 | uint32_t(col.r) << 16 | uint32_t(col.g) << 8 | col.b);
    }
  return out;
}

}  // namespace zm::desktop
