// Pieces the update module's files share.
#pragma once

#include <string>
#include <string_view>

namespace zm::update::detail {

// The address with one more query parameter, its value escaped.
std::string withQuery(const std::string& url, std::string_view name, std::string_view value);
// The 32 bytes of the SHA-256 of data.
std::string sha256(std::string_view data);

}  // namespace zm::update::detail
