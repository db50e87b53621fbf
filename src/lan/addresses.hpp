// The local addresses the station offers terminals: private IPv4 addresses
// of the adapters that are up, the likeliest first.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/adapters.hpp"

namespace zm::lan {

// Names of virtual and VPN adapters (Hyper-V, WSL, Docker, bridges, tunnels…).
bool virtualAdapter(std::string_view name);

// A wired or wireless adapter with the default route ranks 3, without it 1;
// any other adapter (virtual ones included) 2 with the route, 0 without.
int adapterRank(const platform::Adapter& a);

// Higher rank first, then the address text byte by byte; at most 8.
std::vector<std::string> LocalAddresses(const std::vector<platform::Adapter>& adapters);
Result<std::vector<std::string>> SystemLocalAddresses();

}  // namespace zm::lan
