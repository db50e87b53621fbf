// What the system knows about a connected TCP socket beyond the socket API.
#pragma once

#include <cstdint>
#include <optional>

#include "core/error.hpp"

namespace zm::platform {

// Data bytes of the connection the peer has acknowledged so far (its FIN
// acknowledgement may add one). Still readable after the peer reset it.
// Nothing when the system keeps no such count (Windows before 10, Wine).
Result<std::optional<uint64_t>> AcknowledgedBytes(std::intptr_t socket);

}  // namespace zm::platform
