/*
 * Lets tests look at label images from outside: libdmtx reads symbols back, libpng reads PNG data,
 * and two functions convert between rasters and rows of text. Both readers return an empty
 * optional when nothing usable is found.
 */
#include "scan.hpp"

#include <csetjmp>
#include <cstring>
#include <memory>

#include <dmtx.h>
#include <png.h>

namespace zm::labels::testing {

std::optional<Scan> ScanDataMatrix(const Raster& r) {
  // A white quiet zone around the label, as the paper gives a scanner.
  const int pad = 16, w = r.Width() + 2 * pad, h = r.Height() + 2 * pad;
  std::vector<unsigned char> pix(static_cast<size_t>(w) * h, 255);
  for (int y = 0; y < r.Height(); ++y)
    for (int x = 0; x < r.Width(); ++x)
      if (r.Get(x, y)) pix[static_cast<size_t>(y + pad) * w + x + pad] = 0;
  DmtxImage* img = dmtxImageCreate(pix.data(), w, h, DmtxPack8bppK);
  DmtxDecode* dec = dmtxDecodeCreate(img, 1);
  // Must be set before the region is decoded, or FNC1 would not appear as 0xE8 in the text.
  dmtxDecodeSetProp(dec, DmtxPropFnc1, 0xE8);
  std::optional<Scan> out;
  if (DmtxRegion* reg = dmtxRegionFindNext(dec, nullptr)) {
    if (DmtxMessage* msg = dmtxDecodeMatrixRegion(dec, reg, DmtxUndefined)) {
      Scan s;
      // Code and text are copied while the message still exists, as dmtxMessageDestroy frees both.
      s.codewords.assign(msg->code, msg->code + msg->codeSize);
      s.text.assign(reinterpret_cast<const char*>(msg->output), msg->outputIdx);
      out = std::move(s);
      dmtxMessageDestroy(&msg);
    }
    dmtxRegionDestroy(&reg);
  }
  dmtxDecodeDestroy(&dec);
  dmtxImageDestroy(&img);
  return out;
}

namespace {

struct Source {
  std::string_view data;
  size_t at = 0;
};

void onRead(png_structp png, png_bytep out, size_t n) {
  auto* s = static_cast<Source*>(png_get_io_ptr(png));
  // png_error doesn't return: it jumps to the setjmp in readRows, so the copy below never runs
  // past the data.
  if (s->at + n > s->data.size()) png_error(png, "short");
  std::memcpy(out, s->data.data() + s->at, n);
  s->at += n;
}

bool readRows(png_structp png, png_infop info, Grey* g) {
  // libpng reports errors by jumping here, so this has to come before the first read. The pixels
  // and libpng structures belong to the caller, so the jump skips no destructor in this function.
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  // The loop below relies on one byte per pixel.
  if (png_get_bit_depth(png, info) != 8 || png_get_color_type(png, info) != PNG_COLOR_TYPE_GRAY) return false;
  g->width = static_cast<int>(png_get_image_width(png, info));
  g->height = static_cast<int>(png_get_image_height(png, info));
  g->pix.resize(static_cast<size_t>(g->width) * g->height);
  for (int y = 0; y < g->height; ++y) png_read_row(png, g->pix.data() + static_cast<size_t>(y) * g->width, nullptr);
  png_read_end(png, nullptr);
  return true;
}

}  // namespace

std::optional<Grey> ReadGreyPNG(std::string_view data) {
  Source src{data};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_read_fn(png, &src, onRead);
  Grey g;
  const bool ok = readRows(png, info, &g);
  // Reached after success and failure alike, since readRows turns a jump into false.
  png_destroy_read_struct(&png, &info, nullptr);
  if (!ok) return std::nullopt;
  return g;
}

Raster FromArt(const std::vector<std::string>& rows) {
  // The first row sets the width, so the others must be at least as long.
  Raster r(rows.empty() ? 0 : static_cast<int>(rows[0].size()), static_cast<int>(rows.size()));
  for (int y = 0; y < r.Height(); ++y)
    for (int x = 0; x < r.Width(); ++x)
      if (rows[y][x] == '#') r.Set(x, y);
  return r;
}

std::vector<std::string> ToArt(const Raster& r) {
  std::vector<std::string> rows;
  for (int y = 0; y < r.Height(); ++y) {
    std::string row;
    for (int x = 0; x < r.Width(); ++x) row += r.Get(x, y) ? '#' : '.';
    rows.push_back(row);
  }
  return rows;
}

}  // namespace zm::labels::testing
