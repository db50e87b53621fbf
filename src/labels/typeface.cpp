#include "labels/typeface.hpp"

#include <algorithm>
#include <mutex>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_DRIVER_H
#include FT_MODULE_H

namespace zm::embedded {
extern const std::string_view dejavu_sans;
}

namespace zm::labels {
namespace {

// Code points of UTF-8 text; a malformed sequence gives U+FFFD per byte.
std::vector<char32_t> decodeUTF8(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    char32_t cp = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
    bool ok = len > 0 && i + len <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      ok = (c >> 6) == 2;
      cp = (cp << 6) | (c & 0x3F);
    }
    out.push_back(ok ? cp : 0xFFFD);
    i += ok ? len : 1;
  }
  return out;
}

int ceilDots(FT_Pos v) { return static_cast<int>((v + 63) >> 6); }

}  // namespace

// FreeType faces serve one thread at a time, so drawing takes the lock; it
// is held only for the glyph work of one line.
struct Typeface::Impl {
  std::mutex mu;
  FT_Library lib = nullptr;
  FT_Face face = nullptr;
  int size = 0;

  ~Impl() {
    if (face) FT_Done_Face(face);
    if (lib) FT_Done_FreeType(lib);
  }

  bool setSize(int px) {
    if (size == px) return true;
    if (FT_Set_Char_Size(face, 0, static_cast<FT_F26Dot6>(px) * 64, 72, 72) != 0) return false;
    size = px;
    return true;
  }

  // Calls fn(slot, penX) for each glyph in turn, pen in 1/64 dots from the
  // line's start; returns the total advance in 1/64 dots.
  template <class F>
  FT_Pos layout(std::string_view text, FT_Int32 flags, F&& fn) {
    FT_Pos pen = 0;
    FT_UInt prev = 0;
    const bool kern = FT_HAS_KERNING(face);
    for (char32_t cp : decodeUTF8(text)) {
      const FT_UInt gi = FT_Get_Char_Index(face, cp);
      if (kern && prev && gi) {
        FT_Vector d;
        if (FT_Get_Kerning(face, prev, gi, FT_KERNING_DEFAULT, &d) == 0) pen += d.x;
      }
      if (FT_Load_Glyph(face, gi, flags) != 0) continue;
      fn(face->glyph, pen);
      pen += face->glyph->advance.x;
      prev = gi;
    }
    return pen;
  }
};

Typeface::Typeface() : impl_(std::make_unique<Impl>()) {}
Typeface::~Typeface() = default;

int Typeface::Advance(std::string_view text, int size) const {
  std::lock_guard lk(impl_->mu);
  if (!impl_->setSize(size)) return 0;
  return ceilDots(impl_->layout(text, FT_LOAD_TARGET_NORMAL, [](FT_GlyphSlot, FT_Pos) {}));
}

TextImage Typeface::Render(std::string_view text, int size) const {
  std::lock_guard lk(impl_->mu);
  TextImage img;
  if (!impl_->setSize(size)) return img;
  // Measure first: the box is sized by the advance, as the caller expects.
  img.advance = ceilDots(impl_->layout(text, FT_LOAD_TARGET_NORMAL, [](FT_GlyphSlot, FT_Pos) {}));
  const FT_Size_Metrics& m = impl_->face->size->metrics;
  img.width = img.advance + 2;
  img.height = ceilDots(m.height) + 2;
  img.pix.assign(static_cast<size_t>(img.width) * img.height, 255);
  const int baseline = ceilDots(m.ascender);
  impl_->layout(text, FT_LOAD_TARGET_NORMAL | FT_LOAD_RENDER, [&](FT_GlyphSlot g, FT_Pos pen) {
    const FT_Bitmap& bm = g->bitmap;
    const int left = 1 + static_cast<int>(pen >> 6) + g->bitmap_left, top = baseline - g->bitmap_top;
    for (unsigned r = 0; r < bm.rows; ++r) {
      const int y = top + static_cast<int>(r);
      if (y < 0 || y >= img.height) continue;
      const unsigned char* src = bm.buffer + static_cast<ptrdiff_t>(r) * bm.pitch;
      for (unsigned c = 0; c < bm.width; ++c) {
        const int x = left + static_cast<int>(c);
        if (x < 0 || x >= img.width || src[c] == 0) continue;
        uint8_t& p = img.pix[static_cast<size_t>(y) * img.width + x];
        p = static_cast<uint8_t>((p * (255 - src[c]) + 127) / 255);
      }
    }
  });
  return img;
}

Result<const Typeface*> typeface() {
  static std::once_flag once;
  static Typeface* shared = nullptr;
  static const Error failed("шрифт не разобран");
  std::call_once(once, [] {
    auto t = std::make_unique<Typeface>();
    Typeface::Impl& im = *t->impl_;
    if (FT_Init_FreeType(&im.lib) != 0) return;
    // The classic interpreter hints in both directions: crisp stems once
    // the text is cut to one bit per dot.
    FT_UInt interpreter = TT_INTERPRETER_VERSION_35;
    FT_Property_Set(im.lib, "truetype", "interpreter-version", &interpreter);
    const auto& font = embedded::dejavu_sans;
    if (FT_New_Memory_Face(im.lib, reinterpret_cast<const FT_Byte*>(font.data()), static_cast<FT_Long>(font.size()), 0,
                           &im.face) != 0)
      return;
    shared = t.release();  // lives as long as the process
  });
  if (!shared) return Fail(failed);
  return shared;
}

}  // namespace zm::labels
