// Text from the server made safe to show on one line.
#pragma once

#include <string>
#include <string_view>

namespace zm::pairing {

// Control and format characters (line breaks, tabs, bidi marks) become
// blanks, runs of white space one blank, the ends trimmed.
std::string oneLine(std::string_view text);

}  // namespace zm::pairing
