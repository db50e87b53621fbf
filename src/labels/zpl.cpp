/*
 * Builds the ZPL job: a text header, the bitmap as graphic data and a footer. encodeZPL makes the
 * header and footer first, because the choice between plain hexadecimal, run-length text and Z64
 * depends on the length of the whole job. Each form is made from the same packed rows.
 */
#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <zlib.h>

#include "core/encoding.hpp"
#include "labels/encoders.hpp"

namespace zm::labels {
namespace {

// Some printers cut or drop a job at this size.
constexpr size_t zplJobLimit = 65000;

constexpr char hexDigits[] = "0123456789ABCDEF";

void appendHex(std::string& b, std::string_view bytes) {
  const size_t at = b.size();
  b.resize(at + 2 * bytes.size());
  // Taken after the resize, which may move the buffer.
  char* out = b.data() + at;
  for (unsigned char c : bytes) {
    *out++ = hexDigits[c >> 4];
    *out++ = hexDigits[c & 15];
  }
}

// One row: trailing zero digits dropped (a comma says so), runs of a digit
// written as count letters and the digit.
void appendASCIIRow(std::string& b, std::string_view row, std::string& digits) {
  digits.clear();
  appendHex(digits, row);
  size_t end = digits.size();
  while (end > 0 && digits[end - 1] == '0') --end;
  for (size_t i = 0; i < end;) {
    size_t j = i + 1;
    while (j < end && digits[j] == digits[i]) ++j;
    if (j - i > 1) writeZPLCount(b, static_cast<int>(j - i));
    b += digits[i];
    i = j;
  }
  if (end < digits.size()) b += ',';
}

}  // namespace

uint16_t crc16XModem(std::string_view s) {
  uint16_t crc = 0;
  for (unsigned char c : s) {
    // Each byte enters at the top. A single 0x01 starts as 0x0100 and reaches 0x8000 after seven
    // shifts; the eighth shifts the one out and leaves 0x1021.
    crc ^= static_cast<uint16_t>(c << 8);
    for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
  }
  return crc;
}

void writeZPLCount(std::string& b, int count) {
  // 45 is written as hK (40 + 5) and 840 as zzh (400 + 400 + 40); 0 writes nothing.
  while (count > 19) {
    const int c = std::min(count / 20, 20);
    b += static_cast<char>(102 + c);
    count -= 20 * c;
  }
  if (count >= 1) b += static_cast<char>(70 + count);
}

std::string zplASCII(std::string_view packed, int rowBytes) {
  std::string b, digits;
  // A step of 0 would keep the loop below from ending.
  if (rowBytes <= 0) return b;
  const size_t rb = static_cast<size_t>(rowBytes);
  std::string_view prev;
  for (size_t at = 0; at < packed.size(); at += rb) {
    const std::string_view row = packed.substr(at, rb);
    // A colon repeats the row above, so the first row is always written out.
    if (at > 0 && row == prev)
      b += ':';
    else
      appendASCIIRow(b, row, digits);
    prev = row;
  }
  return b;
}

std::string zplZ64(std::string_view packed) {
  uLongf size = compressBound(static_cast<uLong>(packed.size()));
  std::string z(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(packed.data()),
                static_cast<uLong>(packed.size()), Z_BEST_COMPRESSION) != Z_OK)
    return {};
  // compress2 has replaced the upper bound in size with the real length.
  z.resize(size);
  const std::string text = Base64Encode(z);
  return fmt::format(":Z64:{}:{:04X}", text, crc16XModem(text));
}

namespace {

void appendGraphicData(std::string& b, std::string_view packed, int rowBytes, size_t rest, bool compress) {
  // A 464 × 320 raster has 18560 bytes, so 37120 digits, and stays plain. Z64 is the last resort
  // and is sent even if it passes the limit itself.
  if (compress && rest + 2 * packed.size() >= zplJobLimit) {
    std::string ascii = zplASCII(packed, rowBytes);
    if (rest + ascii.size() < zplJobLimit) {
      b += ascii;
      return;
    }
    const std::string z64 = zplZ64(packed);
    // zlib fails only when memory runs out; the longer form still prints.
    b += z64.empty() ? ascii : z64;
    return;
  }
  appendHex(b, packed);
}

}  // namespace

std::string zplGraphicData(std::string_view packed, int rowBytes, size_t rest, bool compress) {
  std::string b;
  appendGraphicData(b, packed, rowBytes, rest, compress);
  return b;
}

std::string encodeZPL(const Raster& r, const config::Profile& p, int copies) {
  const std::string_view packed = r.Bits();
  const size_t d = packed.size();
  // d is the uncompressed byte count in both places, whichever form follows. The printer does the
  // turning through ^PO, so the rows are sent as they are.
  std::string job = fmt::format("^XA\n^PW{}\n^LL{}\n^LH0,0\n{}\n{}\n~SD{:02}\n^PR{}\n^FO0,0^GFA,{},{},{},", r.Width(),
                                r.Height(), p.GapMm > 0 ? "^MNY" : "^MNN", p.Direction == 1 ? "^PON" : "^POI",
                                zplDarkness(p.Darkness), std::clamp(p.Speed, 2, 14), d, d, r.RowBytes());
  const std::string footer = fmt::format("^FS\n^PQ{}\n^XZ\n", std::max(1, copies));
  // The length of everything but the graphic data, which the limit has to include.
  const size_t rest = job.size() + footer.size();
  // Built in place: a large label's job runs to megabytes.
  if (!p.CompressLarge || rest + 2 * d < zplJobLimit) job.reserve(rest + 2 * d);
  appendGraphicData(job, packed, r.RowBytes(), rest, p.CompressLarge);
  job += footer;
  return job;
}

}  // namespace zm::labels
