// The window's five fonts at one DPI: the embedded regular and bold faces,
// measured and drawn with greyscale anti-aliasing.
#pragma once

#include <memory>
#include <string_view>

#include "core/error.hpp"
#include "desktop/canvas.hpp"
#include "desktop/layout.hpp"
#include "text/typeface.hpp"

namespace zm::desktop {

class Fonts : public Measurer {
 public:
  static Result<std::unique_ptr<Fonts>> Open(int dpi);

  int textHeight(FontKind font, std::string_view text, int width) const override;
  int textWidth(FontKind font, std::string_view text) const override;
  int LineHeight(FontKind font) const;

  // Word-wrapped to the box's width, the first line at the box's top.
  void DrawWrapped(Canvas& c, FontKind font, std::string_view text, const Box& box, Color color) const;
  // One line whose box starts at (x, top).
  void DrawLine(Canvas& c, FontKind font, std::string_view text, int x, int top, Color color) const;

 private:
  Fonts(int dpi, std::unique_ptr<text::Typeface> regular, std::unique_ptr<text::Typeface> bold);
  const text::Typeface& face(FontKind font) const;

  int dpi_;
  std::unique_ptr<text::Typeface> regular_, bold_;
};

}  // namespace zm::desktop
