#include "text/typeface.hpp"

#include <cstring>
#include <mutex>
#include <unordered_map>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_DRIVER_H
#include FT_MODULE_H

#include "text/utf8.hpp"

namespace zm::embedded {
extern const std::string_view dejavu_sans;
extern const std::string_view dejavu_sans_bold;
}  // namespace zm::embedded

namespace zm::text {
namespace {

int ceilPixels(FT_Pos v) { return static_cast<int>((v + 63) >> 6); }

// A glyph's place in the text: its first byte and the pen before it.
struct Placed {
  size_t byte;
  char32_t cp;
  FT_Pos pen;
};

}  // namespace

// FreeType faces serve one thread at a time, so every call takes the lock; it
// is held only for the glyph work of one line. Rendered glyphs are kept per
// size: the same texts are drawn again and again.
struct Typeface::Impl {
  struct CachedGlyph {
    FT_Pos advance;  // 1/64 px
    int left, top, width, rows;
    std::vector<uint8_t> cover;
  };

  static constexpr size_t cacheBudget = 512 * 1024;

  std::mutex mu;
  FT_Library lib = nullptr;
  FT_Face face = nullptr;
  FT_Int32 loadTarget = FT_LOAD_TARGET_NORMAL;
  int size = 0;
  std::unordered_map<uint64_t, CachedGlyph> glyphs;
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

  const CachedGlyph* glyph(int px, FT_UInt gi) {
    const uint64_t key = (static_cast<uint64_t>(px) << 32) | gi;
    if (auto it = glyphs.find(key); it != glyphs.end()) return &it->second;
    if (!setSize(px) || FT_Load_Glyph(face, gi, loadTarget | FT_LOAD_RENDER) != 0) return nullptr;
    const FT_GlyphSlot slot = face->glyph;
    const FT_Bitmap& bm = slot->bitmap;
    CachedGlyph g{slot->advance.x, slot->bitmap_left, slot->bitmap_top, static_cast<int>(bm.width),
                  static_cast<int>(bm.rows), {}};
    g.cover.resize(static_cast<size_t>(g.width) * g.rows);
    for (int r = 0; r < g.rows; ++r)
      std::memcpy(g.cover.data() + static_cast<size_t>(r) * g.width, bm.buffer + static_cast<ptrdiff_t>(r) * bm.pitch,
                  g.width);
    cached += sizeof(CachedGlyph) + g.cover.size();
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

  // Calls fn(glyph, placed) for each glyph in turn; returns the total advance
  // in 1/64 px.
  template <class F>
  FT_Pos layout(std::string_view text, int px, F&& fn) {
    FT_Pos pen = 0;
    FT_UInt prev = 0;
    const bool kern = FT_HAS_KERNING(face);
    char32_t cp = 0;
    for (size_t i = 0, next = 0; i < text.size(); i = next) {
      next = NextUTF8(text, i, cp);
      const FT_UInt gi = FT_Get_Char_Index(face, cp);
      if (kern && prev && gi) pen += kerning(px, prev, gi);
      const CachedGlyph* g = glyph(px, gi);
      if (!g) continue;
      fn(*g, Placed{i, cp, pen});
      pen += g->advance;
      prev = gi;
    }
    return pen;
  }
};

Typeface::Typeface(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Typeface::~Typeface() = default;

Result<std::unique_ptr<Typeface>> Typeface::Open(std::string_view font, Hinting hinting) {
  auto im = std::make_unique<Impl>();
  if (FT_Init_FreeType(&im->lib) != 0) return Fail("шрифт не разобран: FreeType не запустился");
  // The classic interpreter hints in both directions; the default one only
  // vertically, which keeps greyscale text evenly spaced.
  FT_UInt interpreter = hinting == Hinting::Crisp ? TT_INTERPRETER_VERSION_35 : TT_INTERPRETER_VERSION_40;
  FT_Property_Set(im->lib, "truetype", "interpreter-version", &interpreter);
  im->loadTarget = hinting == Hinting::Crisp ? FT_LOAD_TARGET_NORMAL : FT_LOAD_TARGET_LIGHT;
  if (FT_New_Memory_Face(im->lib, reinterpret_cast<const FT_Byte*>(font.data()), static_cast<FT_Long>(font.size()), 0,
                         &im->face) != 0)
    return Fail("шрифт не разобран");
  return std::unique_ptr<Typeface>(new Typeface(std::move(im)));
}

int Typeface::Advance(std::string_view text, int px) const {
  std::lock_guard lk(impl_->mu);
  impl_->trimCache();
  return ceilPixels(impl_->layout(text, px, [](const Impl::CachedGlyph&, Placed) {}));
}

LineMetrics Typeface::Metrics(int px) const {
  std::lock_guard lk(impl_->mu);
  if (!impl_->setSize(px)) return {};
  const FT_Size_Metrics& m = impl_->face->size->metrics;
  return {ceilPixels(m.ascender), ceilPixels(m.height)};
}

long Typeface::Draw(std::string_view text, int px, const std::function<void(const Glyph&, long pen)>& fn) const {
  std::lock_guard lk(impl_->mu);
  impl_->trimCache();
  return impl_->layout(text, px, [&](const Impl::CachedGlyph& g, Placed p) {
    fn(Glyph{g.left, g.top, g.width, g.rows, g.cover.data()}, p.pen);
  });
}

namespace {

// A no-break space (U+00A0) holds its words together.
bool isBlank(char32_t cp) { return cp == U' ' || cp == U'\t'; }

// The first glyph at or after k that is not a blank.
size_t skipBlanks(const std::vector<Placed>& g, size_t k) {
  while (k < g.size() && isBlank(g[k].cp)) ++k;
  return k;
}

// Where the line starting at glyph `start` ends (exclusive) and where the
// next one starts.
std::pair<size_t, size_t> breakLine(const std::vector<Placed>& g, FT_Pos total, size_t start, FT_Pos limit) {
  size_t blanks = g.size();  // first blank of the last run of blanks after a word
  for (size_t j = start; j < g.size(); ++j) {
    if (isBlank(g[j].cp)) {
      if (j > start && !isBlank(g[j - 1].cp)) blanks = j;
      continue;
    }
    const FT_Pos right = j + 1 < g.size() ? g[j + 1].pen : total;
    if (right - g[start].pen <= limit || j == start) continue;
    if (blanks < g.size()) return {blanks, skipBlanks(g, blanks)};
    return {j, j};
  }
  return {g.size(), g.size()};
}

}  // namespace

std::vector<Span> Typeface::Wrap(std::string_view text, int px, int width) const {
  std::vector<Placed> placed;
  FT_Pos total = 0;
  {
    std::lock_guard lk(impl_->mu);
    impl_->trimCache();
    total = impl_->layout(text, px, [&](const Impl::CachedGlyph&, Placed p) { placed.push_back(p); });
  }
  std::vector<Span> lines;
  const FT_Pos limit = static_cast<FT_Pos>(width) * 64;
  for (size_t start = 0; start < placed.size();) {
    auto [end, next] = breakLine(placed, total, start, limit);
    lines.push_back({placed[start].byte, end < placed.size() ? placed[end].byte : text.size()});
    start = next;
  }
  return lines;
}

std::string_view SansRegular() { return embedded::dejavu_sans; }
std::string_view SansBold() { return embedded::dejavu_sans_bold; }

}  // namespace zm::text
