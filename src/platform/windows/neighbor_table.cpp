// The ARP table is not read in this build: devices are found without their
// hardware addresses.
#include "platform/network.hpp"

namespace zm::platform {

std::optional<std::vector<Neighbor>> NeighborTable() { return std::nullopt; }

}  // namespace zm::platform
