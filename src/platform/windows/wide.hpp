// UTF-8 ↔ UTF-16 at the edge of every Win32 call: the program's texts are
// UTF-8, the system's wide entry points take UTF-16, and the ANSI code page
// is never used (it cannot hold Cyrillic everywhere).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zm::platform::windows_impl {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);
// The environment variable's value; nullopt when unset or empty.
std::optional<std::wstring> EnvVar(const wchar_t* name);

}  // namespace zm::platform::windows_impl
