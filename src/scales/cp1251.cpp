/*
 * Converts text between Windows-1251 and UTF-8. Both directions rest on one byte-to-character
 * mapping: decoding applies it to each byte, and encoding searches it for the byte that gives the
 * wanted character, so the two cannot disagree.
 */
#include <array>

#include "scales/protocols.hpp"

namespace zm::scales {
namespace {

// 0x80–0xBF; 0xC0–0xFF are А–я in order.
constexpr std::array<char16_t, 64> kHigh = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0xFFFD, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,
};

char16_t rune(uint8_t b) {
  if (b < 0x80) return b;
  if (b >= 0xC0) return static_cast<char16_t>(0x0410 + (b - 0xC0));
  return kHigh[b - 0x80];
}

// Two or three bytes are enough beyond ASCII, since the mapping yields no character above U+FFFF.
void appendUTF8(std::string& out, char16_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace

std::string DecodeCP1251(std::span<const uint8_t> b) {
  std::string out;
  out.reserve(b.size() * 2);
  for (uint8_t c : b) appendUTF8(out, rune(c));
  return out;
}

Bytes EncodeCP1251(std::string_view s) {
  Bytes out;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    char32_t r = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    // Я arrives as D0 AF: 0x10 shifted left by 6 and joined with 0x2F is U+042F, found at byte
    // 0xDF. A sequence cut off by the end of the text stops here.
    for (size_t k = 1; k < n && i + k < s.size(); ++k) r = r << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    uint8_t byte = '?';
    // Byte 0x98 has no character and decodes to U+FFFD, which is barred from the search, so U+FFFD
    // becomes a question mark like other characters without a byte.
    for (int b = 0; b < 256; ++b)
      if (rune(static_cast<uint8_t>(b)) == r && r != 0xFFFD) {
        byte = static_cast<uint8_t>(b);
        break;
      }
    out.push_back(byte);
  }
  return out;
}

}  // namespace zm::scales
