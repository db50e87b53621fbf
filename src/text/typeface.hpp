// A TrueType face rasterised by FreeType: advances, line metrics, glyph
// coverage and word-wrapping. Shared by the label raster and the window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace zm::text {

enum class Hinting {
  Crisp,   // fitted in both directions: stems stay whole when cut to one bit per dot
  Smooth,  // fitted vertically only: even spacing for greyscale text on a screen
};

// One rendered glyph: rows × width coverage bytes (0 none, 255 full), its
// top-left corner at (left, −top) from the pen on the baseline.
struct Glyph {
  int left = 0, top = 0, width = 0, rows = 0;
  const uint8_t* cover = nullptr;
};

// Pixels, rounded up.
struct LineMetrics {
  int ascent = 0, height = 0;
};

// Bytes [begin, end) of the text: one wrapped line.
struct Span {
  size_t begin = 0, end = 0;
};

// Safe to share between threads: each call holds the face's lock.
class Typeface {
 public:
  // font must outlive the typeface (FreeType reads it in place).
  static Result<std::unique_ptr<Typeface>> Open(std::string_view font, Hinting hinting);
  ~Typeface();
  Typeface(const Typeface&) = delete;
  Typeface& operator=(const Typeface&) = delete;

  // Advance width of the text at em size px, rounded up.
  int Advance(std::string_view text, int px) const;
  LineMetrics Metrics(int px) const;
  // Calls fn for each glyph with the pen's x in 1/64 px from the line start;
  // returns the advance in 1/64 px.
  long Draw(std::string_view text, int px, const std::function<void(const Glyph&, long pen)>& fn) const;
  // Lines no wider than width, broken after blanks; a word wider than a line
  // is broken between letters. The blanks at a break belong to no line.
  std::vector<Span> Wrap(std::string_view text, int px, int width) const;

  struct Impl;

 private:
  explicit Typeface(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The embedded DejaVu Sans faces.
std::string_view SansRegular();
std::string_view SansBold();

}  // namespace zm::text
