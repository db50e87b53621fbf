/*
 * Converts bytes to and from hex and Base64 text. Both Base64 variants share one encoder and one
 * decoder, which differ by alphabet and by whether padding is written and demanded. Decoding is
 * strict: malformed input yields an error with a position in the text, never a partial result.
 */
#include "core/encoding.hpp"

#include <array>
#include <cstdint>

namespace zm {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Accepts both letter cases; -1 marks a character that is no hex digit.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Packs three bytes into 24 bits and writes them as four 6-bit indexes into the alphabet, high
// bits first.
std::string encode64(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Goes through unsigned char so that bytes from 0x80 up are not sign-extended into the
  // neighbouring bits.
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  size_t rest = in.size() - i;
  if (rest == 0) return out;
  // One or two bytes are left and the missing low bits are zero. The single byte 0x4D gives
  // indexes 19 and 16, so "TQ", then "==" when padding is on.
  uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
  out += alphabet[v >> 18 & 63];
  out += alphabet[v >> 12 & 63];
  if (rest == 2) out += alphabet[v >> 6 & 63];
  if (pad) out.append(rest == 2 ? "=" : "==");
  return out;
}

// Inverts an alphabet into a table indexed by byte; -1 marks characters outside it.
std::array<int8_t, 256> reverse(const char* alphabet) {
  std::array<int8_t, 256> r;
  r.fill(-1);
  for (int i = 0; i < 64; ++i) r[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return r;
}

Error illegalAt(size_t pos) { return Errorf("неверные данные Base64 в позиции {}", pos); }

// Collects 6 bits per character in acc and emits three bytes at each fourth one. Padding is only
// counted in the loop and judged against the leftover characters afterwards.
Result<std::string> decode64(std::string_view in, const char* alphabet, bool padded) {
  static const auto stdRev = reverse(kStd);
  static const auto urlRev = reverse(kURL);
  // The table is chosen by pointer, not by content, so callers must pass kStd or kURL themselves.
  const auto& rev = alphabet == kStd ? stdRev : urlRev;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  uint32_t acc = 0;
  int have = 0;
  size_t pads = 0, padPos = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '\r' || c == '\n') continue;
    // Without padding mode "=" falls through to the table, where it is -1, and is rejected.
    if (c == '=' && padded) {
      if (pads == 0) padPos = i;
      ++pads;
      continue;
    }
    int v = rev[static_cast<unsigned char>(c)];
    // Once padding has begun, only more padding or line breaks may follow.
    if (v < 0 || pads > 0) return Fail(illegalAt(i));
    acc = acc << 6 | static_cast<uint32_t>(v);
    if (++have == 4) {
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>(acc >> 8 & 0xff);
      out += static_cast<char>(acc & 0xff);
      acc = 0;
      have = 0;
    }
  }
  // A lone leftover character holds 6 bits, too few for a byte.
  if (have == 1) return Fail(illegalAt(in.size()));
  // Two leftover characters need two "=", three need one, and a complete group needs none.
  if (padded && (have == 0 ? pads != 0 : pads != static_cast<size_t>(4 - have)))
    return Fail(illegalAt(pads ? padPos : in.size()));
  if (have == 2) {
    // Two characters carry 12 bits for one byte, so the low four must be zero. "TQ==" passes,
    // while "TR==" is refused, which leaves each byte string one accepted spelling apart from line
    // breaks.
    if (acc & 0xf) return Fail(illegalAt(in.size()));
    out += static_cast<char>(acc >> 4);
  } else if (have == 3) {
    // Three characters carry 18 bits for two bytes; the two spare bits must be zero.
    if (acc & 0x3) return Fail(illegalAt(in.size()));
    out += static_cast<char>(acc >> 10);
    out += static_cast<char>(acc >> 2 & 0xff);
  }
  return out;
}

}  // namespace

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  if (text.size() % 2) return Fail("нечётное число шестнадцатеричных цифр");
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
    // Reports the first bad digit of the pair, counted from zero.
    if (hi < 0 || lo < 0) return Fail(Errorf("неверная шестнадцатеричная цифра в позиции {}", hi < 0 ? i : i + 1));
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) { return encode64(bytes, kStd, true); }
Result<std::string> Base64Decode(std::string_view text) { return decode64(text, kStd, true); }
std::string Base64URLEncode(std::string_view bytes) { return encode64(bytes, kURL, false); }
Result<std::string> Base64URLDecode(std::string_view text) { return decode64(text, kURL, false); }

}  // namespace zm
