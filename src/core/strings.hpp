// Small text helpers shared by modules that read people's and servers' text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zm {

// Without leading and trailing white space: ASCII blanks and line ends, and
// the Unicode spaces (no-break space, em space, line separator and the rest).
std::string_view TrimSpace(std::string_view s);

// A byte count with the word in the form Russian needs after it:
// "1 байт", "2 байта", "5 байт", "21 байт", "32 байта".
std::string ByteCount(int64_t n);

// The text on one line, safe for a log or a terminal: control characters
// (C0, DEL, C1) and the Unicode line and paragraph separators become escapes
// (\n, \r, \t, \x1b, \u0085, \u2028), a byte that is not UTF-8 becomes \xNN;
// everything else, Cyrillic included, stays as it is.
std::string EscapeControls(std::string_view s);

}  // namespace zm
