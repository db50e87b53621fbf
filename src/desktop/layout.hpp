// Where everything of a prompt goes, in device pixels for one DPI. Computed
// against a measurer so it can be worked out and tested without a screen.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "desktop/prompt.hpp"

namespace zm::desktop {

enum FontKind : int {
  FontBrand = 0,        // the name in the header
  FontInstruction = 1,  // the bold line
  FontBody = 2,         // facts and content
  FontCaution = 3,
  FontButton = 4,
};

class Measurer {
 public:
  virtual ~Measurer() = default;
  // Height of the text word-wrapped to width.
  virtual int textHeight(FontKind font, std::string_view text, int width) const = 0;
  // Width of the text on one line.
  virtual int textWidth(FontKind font, std::string_view text) const = 0;
};

struct Box {
  int x = 0, y = 0, w = 0, h = 0;
  bool Contains(int px, int py) const { return x <= px && px < x + w && y <= py && py < y + h; }
  int Bottom() const { return y + h; }
  bool operator==(const Box&) const = default;
};

struct FactBox {
  Box label, value;
  bool operator==(const FactBox&) const = default;
};

// The texts as drawn: one line each (control characters as blanks, no
// direction marks), cut to their limits, blank facts left out.
struct ShownTexts {
  std::string instruction;
  std::vector<Fact> facts;
  std::string content, caution;
  std::string declineLabel, acceptLabel;
};
ShownTexts Shown(const Prompt& prompt);
// The text on one line: control characters as blanks, direction marks dropped.
std::string OneLine(std::string_view s);

struct Layout {
  int dpi = 96, width = 0, height = 0;
  Box header, logo, brand, close, icon, title, content, caution;
  std::vector<FactBox> facts;  // one per shown fact
  Box decline, accept;         // accept is empty for a one-button notice
  ShownTexts texts;
};

// A length at 96 DPI in pixels for the DPI, rounded half up.
int Scaled(int dpi, int length);
// Em size in pixels of a font kind at the DPI.
int FontPixels(int dpi, FontKind font);

Layout layoutPrompt(int dpi, const Measurer& measurer, const Prompt& prompt);

}  // namespace zm::desktop
