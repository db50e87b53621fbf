// Runs a frame scanner over fuzz input the way an exchange does (cut,
// consume, cut again) and stops the run when a cut breaks its promises.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "scales/frames.hpp"

namespace zm::scales::fuzz {

inline void Require(bool ok) {
  if (!ok) std::abort();
}

// Every frame found is passed to check; the buffer must shrink each time.
template <class Cutter, class Check>
void Drain(const uint8_t* data, size_t size, Cutter cut, Check check) {
  std::vector<uint8_t> buf(data, data + size);
  for (;;) {
    Cut c = cut(std::span<const uint8_t>(buf));
    Require(c.rest <= buf.size());
    if (!c.found) return;
    Require(c.begin < c.end && c.end <= buf.size() && c.rest == c.end);
    check(std::span<const uint8_t>(buf).subspan(c.begin, c.end - c.begin));
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(c.rest));
  }
}

}  // namespace zm::scales::fuzz
