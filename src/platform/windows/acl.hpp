// Whether a security descriptor lets anyone but the user, the system and the
// administrators change what it guards.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

namespace zm::platform::windows_impl {

// Why others could change the file or folder at path (its text for the
// user); nothing when only those trusted can.
std::optional<std::string> WhoElseCanChange(PSECURITY_DESCRIPTOR sd, bool dir, const std::string& path);

}  // namespace zm::platform::windows_impl
