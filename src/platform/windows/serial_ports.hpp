// COM port names as Windows lists them in the registry.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "core/error.hpp"

namespace zm::platform::windows_impl {

// The non-empty string values of the key (each a port name, such as COM3);
// a key that does not exist lists nothing, values of another type are skipped.
Result<std::vector<std::string>> ReadPortNames(HKEY root, const wchar_t* subkey);

}  // namespace zm::platform::windows_impl
