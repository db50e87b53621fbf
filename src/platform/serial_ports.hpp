// The computer's serial ports.
#pragma once

#include <string>
#include <vector>

#include "core/error.hpp"

namespace zm::platform {

// Names of the serial ports present, as the serial facility opens them.
Result<std::vector<std::string>> SystemSerialPorts();

}  // namespace zm::platform
