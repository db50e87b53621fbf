// The computer's adapters are not read in this build: the LAN search finds
// no network to search and says why.
#include "platform/adapters.hpp"

namespace zm::platform {

Result<std::vector<Adapter>> Adapters() {
  return Fail("список сетевых адаптеров в этой сборке для Windows пока не читается");
}

}  // namespace zm::platform
