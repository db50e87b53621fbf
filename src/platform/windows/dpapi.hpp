// Sealing for the current Windows user, with the entropy that binds a value
// to its use (another entropy cannot open it, as another user cannot).
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zm::platform::windows_impl {

Result<std::string> Seal(std::string_view plain, std::string_view entropy);
Result<std::string> Unseal(std::string_view stored, std::string_view entropy);

}  // namespace zm::platform::windows_impl
