#include "desktop/layout.hpp"

#include <algorithm>

#include "text/utf8.hpp"

namespace zm::desktop {
namespace {

// Direction marks and embeddings would let a name reorder the text around it.
bool isDirectionMark(char32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

bool isLineControl(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
}

// One line of plain letters, cut to keep letters and "…" when longer than max.
std::string oneLine(std::string_view s, size_t max = SIZE_MAX, size_t keep = SIZE_MAX) {
  std::vector<char32_t> cps;
  for (char32_t cp : text::DecodeUTF8(s))
    if (!isDirectionMark(cp)) cps.push_back(isLineControl(cp) ? U' ' : cp);
  const bool cut = cps.size() > max;
  if (cut) cps.resize(keep);
  std::string out;
  for (char32_t cp : cps) text::AppendUTF8(out, cp);
  if (cut) out += "…";
  return out;
}

// Unicode's blanks: a value of these alone shows nothing.
bool isUnicodeBlank(char32_t cp) {
  return cp == ' ' || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

bool showsNothing(std::string_view s) {
  for (char32_t cp : text::DecodeUTF8(s))
    if (!isUnicodeBlank(cp)) return false;
  return true;
}

struct Column {
  int x, width, minHeight;
};

// The instruction's column: beside the tone icon when there is one.
Column titleColumn(int dpi, bool icon) {
  const int m = Scaled(dpi, 28), inner = Scaled(dpi, 500) - 2 * m, gap = Scaled(dpi, 38);
  if (icon) return {m + gap, inner - gap, Scaled(dpi, 30)};
  return {m, inner, 0};
}

// Lays out the fact rows from y; returns the y after them.
int layoutFacts(Layout& l, const Measurer& ms, int y) {
  const int dpi = l.dpi, m = Scaled(dpi, 28), inner = Scaled(dpi, 500) - 2 * m;
  int widest = 0;
  for (const auto& f : l.texts.facts) widest = std::max(widest, ms.textWidth(FontBody, f.Label));
  const int a = Scaled(dpi, 16) + widest, valueWidth = inner - a;
  for (const auto& f : l.texts.facts) {
    const int h = std::max(ms.textHeight(FontBody, f.Label, a), ms.textHeight(FontBody, f.Value, valueWidth));
    l.facts.push_back({{m, y, a, h}, {m + a, y, valueWidth, h}});
    y += h + Scaled(dpi, 6);
  }
  return l.texts.facts.empty() ? y : y + Scaled(dpi, 10);
}

// A paragraph across the inner width at y, when there is text; returns the y after it.
int layoutParagraph(Box& box, const Measurer& ms, FontKind font, const std::string& s, int dpi, int y) {
  if (s.empty()) return y;
  const int m = Scaled(dpi, 28);
  box = {m, y, Scaled(dpi, 500) - 2 * m, ms.textHeight(font, s, Scaled(dpi, 500) - 2 * m)};
  return y + box.h + Scaled(dpi, 8);
}

int buttonWidth(int dpi, const Measurer& ms, const std::string& label) {
  return std::max(ms.textWidth(FontButton, label) + Scaled(dpi, 40), Scaled(dpi, 120));
}

// The buttons' row from y, flush right; returns the y under it.
int layoutButtons(Layout& l, const Measurer& ms, int y) {
  const int dpi = l.dpi, h = Scaled(dpi, 40), right = Scaled(dpi, 500) - Scaled(dpi, 28);
  y += Scaled(dpi, 14);
  const int dw = buttonWidth(dpi, ms, l.texts.declineLabel);
  if (l.texts.acceptLabel.empty()) {
    l.decline = {right - dw, y, dw, h};
  } else {
    const int aw = buttonWidth(dpi, ms, l.texts.acceptLabel);
    l.accept = {right - aw, y, aw, h};
    l.decline = {l.accept.x - Scaled(dpi, 10) - dw, y, dw, h};
  }
  return y + h;
}

// The header: the brand's band, its mark, name and close button.
void layoutHeader(Layout& l) {
  const int dpi = l.dpi, w = Scaled(dpi, 500), h = Scaled(dpi, 60);
  l.header = {0, 0, w, h};
  l.logo = {Scaled(dpi, 28), Scaled(dpi, 15), Scaled(dpi, 30), Scaled(dpi, 30)};
  l.brand = {Scaled(dpi, 70), 0, w - Scaled(dpi, 70) - Scaled(dpi, 56), h};
  l.close = {w - Scaled(dpi, 46), Scaled(dpi, 12), Scaled(dpi, 36), Scaled(dpi, 36)};
}

}  // namespace

ShownTexts Shown(const Prompt& p) {
  ShownTexts t;
  t.instruction = oneLine(p.Instruction, 240, 239);
  // Blank once direction marks and control characters are gone: not shown either.
  for (const auto& f : ShownFacts(p.Facts))
    if (std::string v = oneLine(f.Value, 120, 119); !showsNothing(v)) t.facts.push_back({oneLine(f.Label), std::move(v)});
  t.content = oneLine(p.Content, 400, 399);
  t.caution = oneLine(p.Caution, 400, 399);
  t.declineLabel = oneLine(p.DeclineLabel);
  t.acceptLabel = oneLine(p.AcceptLabel);
  return t;
}

std::string OneLine(std::string_view s) { return oneLine(s); }

int Scaled(int dpi, int length) { return (dpi * length + 48) / 96; }

int FontPixels(int dpi, FontKind font) {
  static constexpr int sizes[] = {18, 22, 14, 13, 14};
  return Scaled(dpi, sizes[font]);
}

Layout layoutPrompt(int dpi, const Measurer& ms, const Prompt& prompt) {
  Layout l;
  l.dpi = dpi;
  l.width = Scaled(dpi, 500);
  l.texts = Shown(prompt);
  layoutHeader(l);
  const bool icon = prompt.Tone == ToneWarning || prompt.Tone == ToneError || prompt.Tone == ToneSuccess;
  const int top = Scaled(dpi, 24) + Scaled(dpi, 60), m = Scaled(dpi, 28);
  if (icon) l.icon = {m, top + Scaled(dpi, 1), m, m};
  const Column col = titleColumn(dpi, icon);
  l.title = {col.x, top, col.width, std::max(col.minHeight, ms.textHeight(FontInstruction, l.texts.instruction, col.width))};
  int y = layoutFacts(l, ms, l.title.Bottom() + Scaled(dpi, 16));
  y = layoutParagraph(l.content, ms, FontBody, l.texts.content, dpi, y);
  y = layoutParagraph(l.caution, ms, FontCaution, l.texts.caution, dpi, y);
  y = layoutButtons(l, ms, y);
  l.height = y + Scaled(dpi, 24);
  return l;
}

}  // namespace zm::desktop
