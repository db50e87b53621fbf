// Hex and the two Base64 alphabets the system speaks.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zm {

std::string HexEncode(std::string_view bytes);
Result<std::string> HexDecode(std::string_view text);

// Standard alphabet with "=" padding.
std::string Base64Encode(std::string_view bytes);
// Strict: padding required; line breaks are skipped as the standard decoders do.
Result<std::string> Base64Decode(std::string_view text);

// URL-safe alphabet without padding.
std::string Base64URLEncode(std::string_view bytes);
Result<std::string> Base64URLDecode(std::string_view text);

}  // namespace zm
