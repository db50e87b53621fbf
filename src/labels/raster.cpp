/*
 * Draws on and shifts a bitmap packed eight dots to the byte. Rectangles and modules come down to
 * fill, which clips once and then sets bits by masks; Shifted and the free row functions work on
 * whole rows. Every write keeps the spare bits of a row's last byte clear, and BlackCount relies
 * on that because it counts whole bytes.
 */
#include "labels/raster.hpp"

#include <algorithm>
#include <array>
#include <bit>

#include "labels/row_bits.hpp"

namespace zm::labels {
namespace {

// Each byte with its bits in the opposite order: 0xD0 becomes 0x0B.
constexpr std::array<uint8_t, 256> reversedBytes = [] {
  std::array<uint8_t, 256> t{};
  for (int b = 0; b < 256; ++b) {
    int r = 0;
    for (int i = 0; i < 8; ++i)
      if (b & (1 << i)) r |= 0x80 >> i;
    t[b] = static_cast<uint8_t>(r);
  }
  return t;
}();

// The high bits of a row's last byte that hold dots.
uint8_t lastByteMask(int width) { return width % 8 == 0 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - width % 8)); }

}  // namespace

void ShiftRow(const uint8_t* src, uint8_t* dst, int rowBytes, int width, int dx) {
  if (rowBytes == 0) return;
  // No dot stays in view. Returning here also keeps -dx below from overflowing on the smallest
  // int.
  if (dx >= width || dx <= -width) {
    std::fill(dst, dst + rowBytes, 0);
    return;
  }
  auto at = [&](int j) -> unsigned { return j >= 0 && j < rowBytes ? src[j] : 0u; };
  // dx = 10 gives q = 1 and r = 2, so byte j is src[j − 1] >> 2 joined with src[j − 2] << 6. src
  // and dst must not overlap, since a right shift reads bytes to the left of the one being
  // written.
  const int s = dx < 0 ? -dx : dx, q = s / 8, r = s % 8;
  for (int j = 0; j < rowBytes; ++j) {
    unsigned v;
    if (r == 0)
      v = at(dx >= 0 ? j - q : j + q);
    else if (dx >= 0)
      v = (at(j - q) >> r) | (at(j - q - 1) << (8 - r));
    else
      v = (at(j + q) << r) | (at(j + q + 1) >> (8 - r));
    dst[j] = static_cast<uint8_t>(v);
  }
  // A right shift can push dots past width into the spare bits.
  dst[rowBytes - 1] &= lastByteMask(width);
}

void ReverseRow(const uint8_t* src, uint8_t* dst, int rowBytes, int width, std::vector<uint8_t>& scratch) {
  // With width 20, dot 19 lands at position 4 of the 24 bits, and the shift by −4 takes it to 0.
  scratch.resize(rowBytes);
  for (int j = 0; j < rowBytes; ++j) scratch[j] = reversedBytes[src[rowBytes - 1 - j]];
  // The spare bits ended up in front; move the dots back to the left edge.
  ShiftRow(scratch.data(), dst, rowBytes, width, -(8 * rowBytes - width));
}

Raster::Raster(int width, int height)
    : width_(std::max(0, width)), height_(std::max(0, height)), rowBytes_((width_ + 7) / 8),
      bits_(static_cast<size_t>(rowBytes_) * height_, 0) {}

void Raster::Set(int x, int y) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  bits_[static_cast<size_t>(y) * rowBytes_ + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
}

bool Raster::Get(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return false;
  return bits_[static_cast<size_t>(y) * rowBytes_ + x / 8] & (0x80 >> (x % 8));
}

int64_t Raster::BlackCount() const {
  int64_t n = 0;
  for (uint8_t b : bits_) n += std::popcount(b);
  return n;
}

std::string Raster::Packed(bool invert) const {
  std::string out(Bits());
  if (invert)
    for (char& c : out) c = static_cast<char>(~c);
  return out;
}

void Raster::fill(int x0, int y0, int x1, int y1) {
  x0 = std::max(x0, 0), y0 = std::max(y0, 0);
  x1 = std::min(x1, width_), y1 = std::min(y1, height_);
  if (x0 >= x1 || y0 >= y1) return;
  const int first = x0 / 8, last = (x1 - 1) / 8;
  // Dots 5…19 give head 0x07, a full middle byte and tail 0xF0. Within one byte both masks apply:
  // dots 2…4 give 0x3F & 0xF8 = 0x38.
  const uint8_t head = static_cast<uint8_t>(0xFF >> (x0 % 8));
  const uint8_t tail = lastByteMask(x1);
  for (int y = y0; y < y1; ++y) {
    uint8_t* row = bits_.data() + static_cast<size_t>(y) * rowBytes_;
    if (first == last) {
      row[first] |= head & tail;
      continue;
    }
    row[first] |= head;
    std::fill(row + first + 1, row + last, 0xFF);
    row[last] |= tail;
  }
}

void Raster::StrokeRect(int x, int y, int w, int h, int thickness) {
  if (w <= 0 || h <= 0) return;
  const int t = std::max(1, thickness);
  // The cap keeps each bar inside the box. Corners are painted twice, which does no harm because
  // fill only sets bits.
  const int tw = std::min(t, w), th = std::min(t, h);
  fill(x, y, x + w, y + th);
  fill(x, y + h - th, x + w, y + h);
  fill(x, y, x + tw, y + h);
  fill(x + w - tw, y, x + w, y + h);
}

void Raster::DrawModules(int x, int y, const Modules& modules, int size) {
  const int s = std::max(1, size);
  for (size_t r = 0; r < modules.size(); ++r)
    for (size_t c = 0; c < modules[r].size(); ++c)
      if (modules[r][c]) {
        const int mx = x + s * static_cast<int>(c), my = y + s * static_cast<int>(r);
        fill(mx, my, mx + s, my + s);
      }
}

Raster Raster::Shifted(int dx, int dy) const {
  // An empty raster comes back with at least one white dot each way.
  Raster out(std::max(1, width_), std::max(1, height_));
  for (int y = 0; y < height_; ++y) {
    // 64 bits, because y − dy can overflow an int. Rows without a source stay white.
    const int64_t sy = static_cast<int64_t>(y) - dy;
    if (sy < 0 || sy >= height_) continue;
    ShiftRow(Row(static_cast<int>(sy)), out.bits_.data() + static_cast<size_t>(y) * rowBytes_, rowBytes_, width_, dx);
  }
  return out;
}

}  // namespace zm::labels
