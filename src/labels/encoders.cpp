/*
 * Turns a raster and a profile into a TSPL or EZPL job: text commands with the packed rows
 * embedded as raw bytes. TSPL gets the whole bitmap in one command and leaves turning to the
 * printer, while EZPL gets one command per row and the rows are turned here. The bitmap's size
 * comes from the raster, the paper's from the profile.
 */
#include "labels/encoders.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "labels/row_bits.hpp"

namespace zm::labels {
namespace {

int nearest(double v) { return static_cast<int>(std::lround(v)); }

}  // namespace

std::string trimNumber(double x) {
  // Two decimals guarantee a point, which stops the zero stripping before the integer digits: 100
  // gives "100.00", then "100.", then "100".
  std::string s = fmt::format("{:.2f}", x);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s.empty() ? "0" : s;
}

int zplDarkness(int darkness) { return std::min(2 * darkness, 30); }
// Stretches 0…15 onto 0…19: 8 gives 10.13, sent as 10.
int ezplDarkness(int darkness) { return nearest(darkness * 19.0 / 15.0); }

std::string encodeTSPL(const Raster& r, const config::Profile& p, int copies) {
  std::string b = fmt::format(
      "SIZE {} mm,{} mm\r\nGAP {} mm,0 mm\r\nDIRECTION {},0\r\nREFERENCE 0,0\r\nDENSITY {}\r\nSPEED {}\r\nCLS\r\n",
      trimNumber(p.LabelWidthMm), trimNumber(p.LabelHeightMm), trimNumber(p.GapMm), p.Direction, p.Darkness, p.Speed);
  b += fmt::format("BITMAP 0,0,{},{},0,", r.RowBytes(), r.Height());
  const std::string footer = fmt::format("\r\nPRINT 1,{}\r\n", std::max(1, copies));
  const std::string_view bits = r.Bits();
  const size_t at = b.size();
  b.reserve(at + bits.size() + footer.size());
  // Sized first so that the inverted rows go straight in behind the header; the spare bits become
  // 1 and stay white.
  b.resize(at + bits.size());
  // TSPL prints the 0 bits.
  std::transform(bits.begin(), bits.end(), b.begin() + static_cast<ptrdiff_t>(at), [](char c) { return static_cast<char>(~c); });
  b += footer;
  return b;
}

std::string encodeEZPL(const Raster& r, const config::Profile& p, int copies) {
  const int height = std::max(1, nearest(p.LabelHeightMm)), gap = nearest(p.GapMm);
  std::string b = gap <= 0 ? fmt::format("^Q{},0,0\r\n", height) : fmt::format("^Q{},{}\r\n", height, gap);
  b += fmt::format("^W{}\r\n^H{:02}\r\n^S{}\r\n^P{}\r\n^R0\r\n~G\r\n", std::max(1, nearest(p.LabelWidthMm)),
                   ezplDarkness(p.Darkness), std::clamp(p.Speed, 2, 7), std::max(1, copies));
  // A row carries at most 255 bytes (2040 dots).
  const int rb = r.RowBytes(), c = std::min(rb, 255);
  const bool turned = p.Direction != 1;
  std::vector<uint8_t> row(rb), scratch;
  b.reserve(b.size() + static_cast<size_t>(r.Height()) * (c + 4) + 3);
  for (int y = 0; y < r.Height(); ++y) {
    const uint8_t* src = r.Row(y);
    if (turned) {
      // Taking the rows from the bottom up and mirroring each turns the image by 180°. The full
      // row is mirrored before the cut to c bytes.
      ReverseRow(r.Row(r.Height() - 1 - y), row.data(), rb, r.Width(), scratch);
      src = row.data();
    }
    b += 'G';
    b += static_cast<char>(c);
    b.append(reinterpret_cast<const char*>(src), c);
    b += "\r\n";
  }
  b += "E\r\n";
  return b;
}

}  // namespace zm::labels
