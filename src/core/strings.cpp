#include "core/strings.hpp"

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace zm {
namespace {

bool unicodeSpace(char32_t c) {
  switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The code point that starts at i and its length; a malformed byte is no space.
char32_t decodeAt(std::string_view s, size_t i, size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  len = b < 0x80 ? 1 : b >> 5 == 0x6 ? 2 : b >> 4 == 0xE ? 3 : 0;
  if (len == 0 || i + len > s.size()) {
    len = 1;
    return 0xFFFD;
  }
  if (len == 1) return b;
  char32_t c = b & (len == 2 ? 0x1F : 0x0F);
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return c;
}

// The start of the code point that ends just before `end`.
size_t startBefore(std::string_view s, size_t end) {
  size_t i = end - 1;
  while (i > 0 && end - i < 3 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

void escapeByte(std::string& out, unsigned char c) {
  switch (c) {
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default: out += fmt::format("\\x{:02x}", c);
  }
}

// C1 controls and the line and paragraph separators, which viewers may
// break lines at.
bool escapedRune(char32_t c) { return (c >= 0x80 && c <= 0x9f) || c == 0x2028 || c == 0x2029; }

}  // namespace

std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [n, valid] = UTF8At(s, i);
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    if (!valid || n == 1) {
      if (c >= 0x20 && c < 0x7f) out += static_cast<char>(c);
      else escapeByte(out, c);
      n = 1;  // each byte of a broken sequence on its own
    } else if (char32_t cp = decodeAt(s, i, len); escapedRune(cp)) {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(cp));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  size_t len = 0;
  while (!s.empty() && unicodeSpace(decodeAt(s, 0, len))) s.remove_prefix(len);
  while (!s.empty()) {
    size_t i = startBefore(s, s.size());
    if (!unicodeSpace(decodeAt(s, i, len)) || i + len != s.size()) break;
    s.remove_suffix(len);
  }
  return s;
}

std::string ByteCount(int64_t n) {
  // "байт" is also the plural genitive: only 2–4 (not 12–14) take "байта".
  int64_t last = n % 10, lastTwo = n % 100;
  bool few = last >= 2 && last <= 4 && (lastTwo < 12 || lastTwo > 14);
  return fmt::format("{} {}", n, few ? "байта" : "байт");
}

}  // namespace zm
