#include "labels/typeface.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>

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
// is held only for the glyph work of one line. Hinted glyphs are kept per
// size: the page redraws the same label after every change.
struct Typeface::Impl {
  struct Glyph {
    FT_Pos advance;  // 1/64 dots
    int left, top, width, rows;
    std::vector<uint8_t> cover;  // rows × width, 0 = none
  };

  static constexpr size_t cacheBudget = 512 * 1024;

  std::mutex mu;
  FT_Library lib = nullptr;
  FT_Face face = nullptr;
  int size = 0;
  std::unordered_map<uint64_t, Glyph> glyphs;
  std::unordered_map<uint64_t, FT_Pos> kerns;
  size_t cached = 0;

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

  // Called before a line, never during one: a line keeps pointers into the cache.
  void trimCache() {
    if (cached <= cacheBudget) return;
    glyphs.clear();
    kerns.clear();
    cached = 0;
  }

  const Glyph* glyph(int px, FT_UInt gi) {
    const uint64_t key = (static_cast<uint64_t>(px) << 32) | gi;
    if (auto it = glyphs.find(key); it != glyphs.end()) return &it->second;
    if (!setSize(px) || FT_Load_Glyph(face, gi, FT_LOAD_TARGET_NORMAL | FT_LOAD_RENDER) != 0) return nullptr;
    const FT_GlyphSlot slot = face->glyph;
    const FT_Bitmap& bm = slot->bitmap;
    Glyph g{slot->advance.x, slot->bitmap_left, slot->bitmap_top, static_cast<int>(bm.width), static_cast<int>(bm.rows), {}};
    g.cover.resize(static_cast<size_t>(g.width) * g.rows);
    for (int r = 0; r < g.rows; ++r)
      std::memcpy(g.cover.data() + static_cast<size_t>(r) * g.width, bm.buffer + static_cast<ptrdiff_t>(r) * bm.pitch, g.width);
    cached += sizeof(Glyph) + g.cover.size();
    return &glyphs.emplace(key, std::move(g)).first->second;
  }

  FT_Pos kerning(int px, FT_UInt a, FT_UInt b) {
    const uint64_t key = (static_cast<uint64_t>(px) << 40) | (static_cast<uint64_t>(a) << 20) | b;
    if (auto it = kerns.find(key); it != kerns.end()) return it->second;
    FT_Vector d{0, 0};
    if (!setSize(px) || FT_Get_Kerning(face, a, b, FT_KERNING_DEFAULT, &d) != 0) d.x = 0;
    cached += sizeof(key) + sizeof(FT_Pos);
    return kerns.emplace(key, d.x).first->second;
  }

  // Calls fn(glyph, penX) for each glyph in turn, pen in 1/64 dots from the
  // line's start; returns the total advance in 1/64 dots.
  template <class F>
  FT_Pos layout(std::string_view text, int px, F&& fn) {
    FT_Pos pen = 0;
    FT_UInt prev = 0;
    const bool kern = FT_HAS_KERNING(face);
    for (char32_t cp : decodeUTF8(text)) {
      const FT_UInt gi = FT_Get_Char_Index(face, cp);
      if (kern && prev && gi) pen += kerning(px, prev, gi);
      const Glyph* g = glyph(px, gi);
      if (!g) continue;
      fn(*g, pen);
      pen += g->advance;
      prev = gi;
    }
    return pen;
  }
};

Typeface::Typeface() : impl_(std::make_unique<Impl>()) {}
Typeface::~Typeface() = default;

int Typeface::Advance(std::string_view text, int size) const {
  std::lock_guard lk(impl_->mu);
  impl_->trimCache();
  return ceilDots(impl_->layout(text, size, [](const Impl::Glyph&, FT_Pos) {}));
}

TextImage Typeface::Render(std::string_view text, int size) const {
  std::lock_guard lk(impl_->mu);
  impl_->trimCache();
  TextImage img;
  if (!impl_->setSize(size)) return img;
  // Measure first: the box is sized by the advance, as the caller expects.
  img.advance = ceilDots(impl_->layout(text, size, [](const Impl::Glyph&, FT_Pos) {}));
  const FT_Size_Metrics& m = impl_->face->size->metrics;
  img.width = img.advance + 2;
  img.height = ceilDots(m.height) + 2;
  img.pix.assign(static_cast<size_t>(img.width) * img.height, 255);
  const int baseline = ceilDots(m.ascender);
  impl_->layout(text, size, [&](const Impl::Glyph& g, FT_Pos pen) {
    const int left = 1 + static_cast<int>(pen >> 6) + g.left, top = baseline - g.top;
    for (int r = 0; r < g.rows; ++r) {
      const int y = top + r;
      if (y < 0 || y >= img.height) continue;
      const uint8_t* src = g.cover.data() + static_cast<size_t>(r) * g.width;
      for (int c = 0; c < g.width; ++c) {
        const int x = left + c;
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
