// fuzz-sources: src/scales/frames.cpp
#include "cut_check.hpp"

using namespace zm::scales;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Drain(data, size, cl5000Cut, [](std::span<const uint8_t> f) {
    if (f[0] == 'R') {
      fuzz::Require(f.size() == 8 && f[3] == ':' && f[7] == '\n');
      return;
    }
    fuzz::Require(f[0] == 'W' && f[6] == ',' && f.size() >= 13);
    // "L", three digits of the data length, ":", the data and one checksum byte.
    size_t l = 7;
    while (f[l] != 'L') ++l;
    fuzz::Require(l <= 11 && f[l + 4] == ':');
    auto digit = [&](size_t i) { return f[i] <= '9' ? f[i] - '0' : (f[i] | 0x20) - 'a' + 10; };
    size_t n = size_t(digit(l + 1)) << 8 | size_t(digit(l + 2)) << 4 | size_t(digit(l + 3));
    fuzz::Require(f.size() == l + n + 6);
  });
  return 0;
}
