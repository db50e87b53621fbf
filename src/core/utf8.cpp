/*
 * Walks UTF-8 one sequence at a time, without building code points; the validator advances by each
 * length the reader returns and stops at the first bad one.
 */
#include "core/utf8.hpp"

namespace zm {

UTF8Sequence UTF8At(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {1, true};
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xbf;  // the range of the second byte
  // Bytes 80 to C1 and F5 up match no branch, so n stays 0 and each fails as a single byte.
  if (c >= 0xc2 && c <= 0xdf) n = 2;
  else if (c >= 0xe0 && c <= 0xef) n = 3, lo = c == 0xe0 ? 0xa0 : 0x80, hi = c == 0xed ? 0x9f : 0xbf;
  else if (c >= 0xf0 && c <= 0xf4) n = 4, lo = c == 0xf0 ? 0x90 : 0x80, hi = c == 0xf4 ? 0x8f : 0xbf;
  if (n == 0) return {1, false};
  for (size_t k = 1; k < n; ++k) {
    // E2 82 at the end of the text gives length 2, invalid.
    if (i + k >= s.size()) return {k, false};
    unsigned char x = b(i + k);
    if (x < (k == 1 ? lo : 0x80) || x > (k == 1 ? hi : 0xbf)) return {k, false};
  }
  return {n, true};
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [n, valid] = UTF8At(s, i);
    if (!valid) return false;
    i += n;
  }
  return true;
}

}  // namespace zm
