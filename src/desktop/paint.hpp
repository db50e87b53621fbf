// Draws a prompt into a canvas: shapes first, then the texts.
#pragma once

#include <cstdint>
#include <vector>

#include "desktop/canvas.hpp"
#include "desktop/fonts.hpp"
#include "desktop/layout.hpp"

namespace zm::desktop {

// What the pointer or the keyboard points at.
enum Target : int { TargetNone = 0, TargetDecline = 1, TargetAccept = 2, TargetClose = 3 };

// The parts of a showing's state that change the picture.
struct View {
  bool acceptOpen = false;
  int focus = TargetDecline;
  bool keyboard = false;  // the focus was moved by keys: draw the ring
  int pressed = TargetNone, hover = TargetNone;
  bool operator==(const View&) const = default;
};

void PaintPrompt(Canvas& c, const Fonts& fonts, const Layout& l, int tone, const View& v);

// The program's mark as a square icon of the given side: rows of
// non-premultiplied 0xAARRGGBB, transparent outside the rounded square.
std::vector<uint32_t> MarkIcon(int side);

}  // namespace zm::desktop
