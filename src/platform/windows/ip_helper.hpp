// What the IP helper's tables say, read into the program's records; apart
// from the calls so that the rules can be tried on rows made by hand.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstdint>
#include <span>
#include <vector>

#include "platform/adapters.hpp"
#include "platform/neighbor.hpp"

namespace zm::platform::windows_impl {

// One row of GetAdaptersAddresses: its IPv4 index, the name users see, up
// when it carries traffic, point-to-point for dial-up and tunnel adapters
// (the VPN kinds), the default gateway an IPv4 one.
Adapter AdapterFromRow(const IP_ADAPTER_ADDRESSES& row);

// The rows of GetIpNetTable's answer (a count, then rows of 24 bytes),
// walked no further than its size: resolved rows only, the dynamic and
// static ones with a hardware address.
std::vector<Neighbor> NeighborRows(std::span<const uint8_t> table);

}  // namespace zm::platform::windows_impl
