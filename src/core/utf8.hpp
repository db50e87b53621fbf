// Reading UTF-8 strictly: overlong forms, surrogates and code points past
// U+10FFFF are invalid.
#pragma once

#include <cstddef>
#include <string_view>

namespace zm {

// The sequence at s[i]: its byte length and whether it is valid. An invalid
// one is its maximal subpart (a lead byte and the continuation bytes that
// could still have completed it), which stands for one U+FFFD.
struct UTF8Sequence {
  size_t n;
  bool valid;
};
UTF8Sequence UTF8At(std::string_view s, size_t i);

bool ValidUTF8(std::string_view s);

}  // namespace zm
