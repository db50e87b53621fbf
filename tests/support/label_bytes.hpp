// A job's bytes for printing tests: every byte value, in a run as long as asked.
#pragma once

#include <cstddef>
#include <string>

namespace zm::testing {

inline std::string LabelBytes(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
  return s;
}

}  // namespace zm::testing
