// What the peer has acknowledged is not read in this build.
#include "platform/sockets.hpp"

namespace zm::platform {

Result<uint64_t> AcknowledgedBytes(std::intptr_t) {
  return Fail("подтверждённые принтером байты в этой сборке для Windows пока не читаются");
}

}  // namespace zm::platform
