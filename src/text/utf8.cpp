/*
 * Converts between UTF-8 bytes and code points. NextUTF8 decodes a single step and DecodeUTF8
 * repeats it; each step moves on by at least one byte, so such a loop ends on malformed input too.
 */
#include "text/utf8.hpp"

namespace zm::text {

size_t NextUTF8(std::string_view s, size_t i, char32_t& cp) {
  const auto b = static_cast<unsigned char>(s[i]);
  const int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  char32_t v = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
  bool ok = len > 0 && i + len <= s.size();
  for (int k = 1; ok && k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    ok = (c >> 6) == 2;
    v = (v << 6) | (c & 0x3F);
  }
  cp = ok ? v : 0xFFFD;
  // After a bad sequence only its first byte is skipped, so a good character inside it survives:
  // E2 82 41 gives U+FFFD, U+FFFD, "A".
  return i + (ok ? len : 1);
}

std::vector<char32_t> DecodeUTF8(std::string_view s) {
  std::vector<char32_t> out;
  // Enough for the worst case of one code point per byte.
  out.reserve(s.size());
  char32_t cp = 0;
  for (size_t i = 0; i < s.size(); out.push_back(cp)) i = NextUTF8(s, i, cp);
  return out;
}

void AppendUTF8(std::string& out, char32_t cp) {
  // Surrogates and values past the Unicode range have no UTF-8 form.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC becomes E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace zm::text
