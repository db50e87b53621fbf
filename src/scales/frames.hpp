// Finding frames in the bytes a scale sent so far. Each scanner keeps what
// may still become a frame and drops bytes that cannot, so noise and split
// answers are handled alike. Plain functions over bytes, also fuzzed alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zm::scales {

inline uint16_t le16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
inline uint32_t le32(std::span<const uint8_t> b, size_t at) {
  return b[at] | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// A frame at [begin, end) when found; the bytes from rest on are kept for
// the next scan (after the frame when found), the bytes before rest dropped.
struct Cut {
  bool found = false;
  size_t begin = 0, end = 0;
  size_t rest = 0;
};

// CAS binary: kind, command, address, ",", length, ":", data, ":", sum, CR.
Cut casCut(std::span<const uint8_t> b);
// Sum of the bytes from the address through the second ":".
uint8_t casChecksum(std::span<const uint8_t> frame);

// CAS CL5000 text: "W45F03,…L###:" data and XOR, or "R45:E03\n".
Cut cl5000Cut(std::span<const uint8_t> b);

// Massa-K: F8 55 CE, length, body, CRC of the body. Frames whose CRC does
// not match are skipped like noise.
Cut massaKCut(std::span<const uint8_t> b);
uint16_t massaKChecksum(std::span<const uint8_t> body);

// MERTECH: 32-bit length, then a body that starts with 02.
Cut mertechCut(std::span<const uint8_t> b);

// A POS2 answer to the probe: 02 0B ":" and ten bytes, then their XOR.
bool pos2Find(std::span<const uint8_t> b);

}  // namespace zm::scales
