// fuzz-sources: src/scales/frames.cpp
#include "cut_check.hpp"

using namespace zm::scales;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Drain(data, size, mertechCut, [](std::span<const uint8_t> f) {
    uint32_t h = le32(f, 0);
    // h counts what follows its own four bytes, so the smallest frame, h = 5, is 9 bytes long.
    fuzz::Require(h >= 5 && h <= 65536 && f.size() == h + 4 && f[4] == 0x02);
  });
  return 0;
}
