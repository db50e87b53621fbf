/*
 * Finds protocol frames in a buffer of received bytes that may hold noise or an unfinished frame.
 * The cut functions try each offset in turn and return the bounds of the first frame that fits;
 * otherwise rest is the offset from which a frame may still grow once more bytes arrive. pos2Find
 * differs in giving a plain yes or no.
 */
#include "scales/frames.hpp"

#include <string_view>

namespace zm::scales {
namespace {

bool isHex(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

enum class Start { None, Incomplete, Complete };

struct Probe {
  Start start = Start::None;
  size_t length = 0;
};

// Matches a pattern where "#" stands for a hexadecimal digit.
Start matchPattern(std::span<const uint8_t> b, size_t at, std::string_view pattern) {
  for (size_t k = 0; k < pattern.size(); ++k) {
    if (at + k >= b.size()) return Start::Incomplete;
    uint8_t c = b[at + k];
    bool ok = pattern[k] == '#' ? isHex(c) : c == static_cast<uint8_t>(pattern[k]);
    if (!ok) return Start::None;
  }
  return Start::Complete;
}

Probe cl5000At(std::span<const uint8_t> b, size_t i) {
  if (b[i] == 'R') {
    Start s = matchPattern(b, i, "R##:E##\n");
    return {s, s == Start::Complete ? 8u : 0u};
  }
  if (Start s = matchPattern(b, i, "W##F##,"); s != Start::Complete) return {s, 0};
  size_t j = i + 7;
  for (int digits = 0;; ++j) {
    if (j >= b.size()) return {Start::Incomplete, 0};
    if (b[j] == 'L') break;
    if (!isHex(b[j]) || ++digits > 4) return {Start::None, 0};
  }
  if (b.size() - j < 5) return {Start::Incomplete, 0};
  if (!isHex(b[j + 1]) || !isHex(b[j + 2]) || !isHex(b[j + 3]) || b[j + 4] != ':') return {Start::None, 0};
  size_t n = size_t(hexValue(b[j + 1])) << 8 | size_t(hexValue(b[j + 2])) << 4 | size_t(hexValue(b[j + 3]));
  // From L to the colon is 5 bytes, then n data bytes and one check byte. For W45F04,0001L005: the
  // L stands at 11, so the frame is 11 + 5 + 6 = 22 bytes.
  size_t length = (j - i) + n + 6;
  return {b.size() - i >= length ? Start::Complete : Start::Incomplete, length};
}

}  // namespace

Cut casCut(std::span<const uint8_t> b) {
  size_t i = 0;
  for (; b.size() - i >= 10; ++i) {
    uint8_t c = b[i];
    if ((c != 'G' && c != 'N' && c != 'R' && c != 'W') || b[i + 6] != ',' || b[i + 9] != ':') continue;
    size_t l = le16(b, i + 7);
    if (l > 601) continue;
    // A plausible header whose frame is not all here ends the search, so the frame can be
    // completed later.
    if (b.size() - i < l + 13) return {.rest = i};
    if (b[i + 10 + l] == ':' && b[i + 12 + l] == 0x0D) return {true, i, i + l + 13, i + l + 13};
  }
  return {.rest = i};
}

uint8_t casChecksum(std::span<const uint8_t> frame) {
  uint8_t sum = 0;
  for (size_t k = 2; k + 2 < frame.size(); ++k) sum = static_cast<uint8_t>(sum + frame[k]);
  return sum;
}

Cut cl5000Cut(std::span<const uint8_t> b) {
  for (size_t i = 0; i < b.size(); ++i) {
    Probe p = cl5000At(b, i);
    if (p.start == Start::Complete) return {true, i, i + p.length, i + p.length};
    if (p.start == Start::Incomplete) return {.rest = i};
  }
  return {.rest = b.size()};
}

// A CRC with polynomial 0x1021 and start value 0, where each byte enters at the low end. The first
// two bytes are therefore just shifted in: a body of 23 01 gives 0x2301.
uint16_t massaKChecksum(std::span<const uint8_t> body) {
  uint16_t crc = 0;
  for (uint8_t byte : body) {
    uint16_t t = 0;
    uint16_t h = crc & 0xFF00;
    for (int k = 0; k < 8; ++k) {
      t = ((h ^ t) & 0x8000) ? static_cast<uint16_t>((t << 1) ^ 0x1021) : static_cast<uint16_t>(t << 1);
      h = static_cast<uint16_t>(h << 1);
    }
    crc = static_cast<uint16_t>(t ^ (crc << 8) ^ byte);
  }
  return crc;
}

Cut massaKCut(std::span<const uint8_t> b) {
  constexpr size_t npos = static_cast<size_t>(-1);
  size_t incomplete = npos;
  size_t i = 0;
  for (; b.size() - i >= 5; ++i) {
    if (b[i] != 0xF8 || b[i + 1] != 0x55 || b[i + 2] != 0xCE) continue;
    size_t l = le16(b, i + 3);
    if (l == 0 || l > 256) continue;
    if (b.size() - i < l + 7) {
      // The search goes on past an unfinished candidate, because its header may be chance bytes in
      // front of a whole frame with a matching CRC. The first such offset is kept in case none is
      // found.
      if (incomplete == npos) incomplete = i;
      continue;
    }
    if (le16(b, i + 5 + l) == massaKChecksum(b.subspan(i + 5, l))) return {true, i, i + l + 7, i + l + 7};
  }
  return {.rest = incomplete != npos ? incomplete : i};
}

Cut mertechCut(std::span<const uint8_t> b) {
  size_t i = 0;
  for (; b.size() - i > 8; ++i) {
    uint32_t h = le32(b, i);
    // The length counts from the 0x02 byte onward, so the shortest frame accepted is 4 + 5 = 9
    // bytes.
    if (b[i + 4] != 0x02 || h < 5 || h > 65536) continue;
    if (b.size() - i < h + 4) return {.rest = i};
    return {true, i, i + 4 + h, i + 4 + h};
  }
  return {.rest = i};
}

bool pos2Find(std::span<const uint8_t> b) {
  for (size_t i = 0; b.size() - i >= 14; ++i) {
    if (b[i] != 0x02 || b[i + 1] != 0x0B || b[i + 2] != 0x3A) continue;
    uint8_t x = 0;
    // The leading 0x02 is left out of the XOR.
    for (size_t k = 1; k <= 12; ++k) x ^= b[i + k];
    if (x == b[i + 13]) return true;
  }
  return false;
}

}  // namespace zm::scales
