/*
 * Writes two-tone rasters and 32-bit pixel buffers as PNG files in memory through libpng. Each
 * public function fills a Shape with a colour type, a settings callback and a row callback, and
 * writePNG runs the common sequence over it. File bytes and error text collect in one Sink. An
 * error jumps out of libpng into writeRows and reaches the caller as a failed Result.
 */
#include <array>
#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

#include <png.h>
#include <zlib.h>

#include "labels/png.hpp"
#include "labels/raster.hpp"

namespace zm::labels {
namespace {

// Registered as libpng's error pointer and, in writeRows, as its I/O pointer too, so both
// callbacks reach the same object. It belongs to writePNG and so survives the jump.
struct Sink {
  std::string out;
  std::string error;
};

void onWrite(png_structp png, png_bytep data, size_t n) {
  static_cast<Sink*>(png_get_io_ptr(png))->out.append(reinterpret_cast<const char*>(data), n);
}

// libpng requires that this does not return. The message is copied before the jump back to the
// setjmp in writeRows.
void onError(png_structp png, png_const_charp msg) {
  static_cast<Sink*>(png_get_error_ptr(png))->error = msg;
  png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

// Eight grey pixels per packed byte: black dots 0, the rest 255.
constexpr std::array<std::array<uint8_t, 8>, 256> greyBytes = [] {
  // Byte 0xA0 becomes 0, 255, 0 and then five times 255.
  std::array<std::array<uint8_t, 8>, 256> t{};
  for (int b = 0; b < 256; ++b)
    for (int i = 0; i < 8; ++i) t[b][i] = (b & (0x80 >> i)) ? 0 : 255;
  return t;
}();

// out must hold width bytes. For width 20, two table copies fill 16 pixels and the second loop
// takes the last four from the third byte, leaving its spare bits out.
void expandRow(const uint8_t* bits, int width, png_bytep out) {
  const int whole = width / 8;
  for (int j = 0; j < whole; ++j) std::memcpy(out + 8 * j, greyBytes[bits[j]].data(), 8);
  for (int x = 8 * whole; x < width; ++x) out[x] = (bits[x / 8] & (0x80 >> (x % 8))) ? 0 : 255;
}

// How one image goes into the file: its colour type, libpng's settings and
// the bytes of each row.
struct Shape {
  int width, height, colorType;
  void (*configure)(png_structp);
  const png_byte* (*row)(const void* image, int y, png_bytep scratch);
  const void* image;
};

// Only trivial locals live here: libpng reports errors by longjmp.
bool writeRows(png_structp png, png_infop info, const Shape& s, png_bytep scratch) {
  // An error in a call below returns here a second time with a nonzero value.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, png_get_error_ptr(png), onWrite, nullptr);
  png_set_IHDR(png, info, s.width, s.height, 8, s.colorType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Comes after the header, which describes the file's format and not the caller's pixels, and
  // before the first row is compressed.
  s.configure(png);
  for (int y = 0; y < s.height; ++y) png_write_row(png, const_cast<png_bytep>(s.row(s.image, y, scratch)));
  png_write_end(png, info);
  return true;
}

Result<std::string> writePNG(const Shape& shape, size_t scratchBytes) {
  // Checked before scratch is allocated: a negative width would have turned into a huge byte
  // count.
  if (shape.width < 1 || shape.height < 1) return Fail("PNG: пустое изображение");
  Sink sink;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, onError, onWarning);
  if (!png) return Fail("PNG: libpng не запустилась");
  png_infop info = png_create_info_struct(png);
  std::vector<png_byte> scratch(scratchBytes);
  const bool ok = info && writeRows(png, info, shape, scratch.data());
  png_destroy_write_struct(&png, info ? &info : nullptr);
  if (!ok) return Fail("PNG: " + (sink.error.empty() ? std::string("libpng не запустилась") : sink.error));
  return std::move(sink.out);
}

// A two-tone image: "up" turns repeated rows into zeros and run-length
// matching finds the rest, at a fraction of the adaptive filters' cost.
void twoTone(png_structp png) {
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
  png_set_compression_strategy(png, Z_RLE);
}

const png_byte* rasterRow(const void* image, int y, png_bytep scratch) {
  const auto& r = *static_cast<const Raster*>(image);
  expandRow(r.Row(y), r.Width(), scratch);
  return scratch;
}

// Rows come as blue, green, red and a spare byte.
void fromBGRA(png_structp png) {
  png_set_bgr(png);
  // When writing, this drops the fourth byte of each pixel; the 0 is not used.
  png_set_filler(png, 0, PNG_FILLER_AFTER);
}

struct BGRA {
  int width;
  const uint8_t* pix;
};

// Points straight into the caller's pixels, so no scratch is needed.
const png_byte* bgraRow(const void* image, int y, png_bytep) {
  const auto& b = *static_cast<const BGRA*>(image);
  return b.pix + static_cast<size_t>(y) * b.width * 4;
}

struct ARGB {
  int width;
  const uint32_t* pix;
};

// Rows are converted to red, green, blue and alpha as they go.
void fromARGB(png_structp) {}

const png_byte* argbRow(const void* image, int y, png_bytep scratch) {
  const auto& a = *static_cast<const ARGB*>(image);
  const uint32_t* row = a.pix + static_cast<size_t>(y) * a.width;
  for (int x = 0; x < a.width; ++x) {
    // Shifts make the result independent of the machine's byte order: 0x80FF0000 is written as FF
    // 00 00 80.
    scratch[4 * x] = static_cast<png_byte>(row[x] >> 16);
    scratch[4 * x + 1] = static_cast<png_byte>(row[x] >> 8);
    scratch[4 * x + 2] = static_cast<png_byte>(row[x]);
    scratch[4 * x + 3] = static_cast<png_byte>(row[x] >> 24);
  }
  return scratch;
}

}  // namespace

Result<std::string> Raster::PNG() const {
  return writePNG({width_, height_, PNG_COLOR_TYPE_GRAY, twoTone, rasterRow, this}, static_cast<size_t>(width_));
}

Result<std::string> PNGFromBGRA(int width, int height, const uint8_t* bgra) {
  const BGRA image{width, bgra};
  return writePNG({width, height, PNG_COLOR_TYPE_RGB, fromBGRA, bgraRow, &image}, 0);
}

Result<std::string> PNGFromARGB(int width, int height, const uint32_t* argb) {
  const ARGB image{width, argb};
  return writePNG({width, height, PNG_COLOR_TYPE_RGB_ALPHA, fromARGB, argbRow, &image}, static_cast<size_t>(width) * 4);
}

}  // namespace zm::labels
