// UTF-8 text as code points, and back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zm::text {

// The code point at byte i into cp; returns the index after it. A malformed
// sequence gives U+FFFD for its first byte.
size_t NextUTF8(std::string_view s, size_t i, char32_t& cp);
// A malformed sequence gives U+FFFD per byte.
std::vector<char32_t> DecodeUTF8(std::string_view s);
void AppendUTF8(std::string& out, char32_t cp);

}  // namespace zm::text
