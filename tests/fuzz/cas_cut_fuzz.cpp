// fuzz-sources: src/scales/frames.cpp
#include "cut_check.hpp"

using namespace zm::scales;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Drain(data, size, casCut, [](std::span<const uint8_t> f) {
    size_t l = le16(f, 7);
    // Ten bytes precede the data and three follow it (a colon, one more byte, 0x0D): l = 5 makes
    // 18.
    fuzz::Require(f.size() == l + 13 && l <= 601);
    fuzz::Require(f[6] == ',' && f[9] == ':' && f[10 + l] == ':' && f.back() == 0x0D);
    (void)casChecksum(f);
  });
  return 0;
}
