// fuzz-sources: src/scales/frames.cpp
#include "cut_check.hpp"

using namespace zm::scales;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Drain(data, size, massaKCut, [](std::span<const uint8_t> f) {
    size_t l = le16(f, 3);
    fuzz::Require(f[0] == 0xF8 && f[1] == 0x55 && f[2] == 0xCE);
    // Five bytes before the data and two of checksum after it: l = 1 makes 8. The checksum covers
    // the data alone.
    fuzz::Require(l >= 1 && l <= 256 && f.size() == l + 7);
    fuzz::Require(le16(f, 5 + l) == massaKChecksum(f.subspan(5, l)));
  });
  return 0;
}
