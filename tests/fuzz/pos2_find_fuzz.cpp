// fuzz-sources: src/scales/frames.cpp
#include "cut_check.hpp"

using namespace zm::scales;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> b(data, size);
  bool found = pos2Find(b);
  // Whatever precedes an answer does not hide it.
  if (found && size < 4096) {
    std::vector<uint8_t> noisy(3, 0x02);
    noisy.insert(noisy.end(), data, data + size);
    fuzz::Require(pos2Find(noisy));
  }
  return 0;
}
