// Small text helpers shared by modules that read people's and servers' text.
#pragma once

#include <string_view>

namespace zm {

// Without leading and trailing white space: ASCII blanks and line ends, and
// the Unicode spaces (no-break space, em space, line separator and the rest).
std::string_view TrimSpace(std::string_view s);

}  // namespace zm
