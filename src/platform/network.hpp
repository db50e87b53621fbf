// What discovery needs from the system's network stack beyond sockets: the
// local address a route leaves from, the IPv4 neighbour (ARP) table, and the
// names this system gives its virtual adapters.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/error.hpp"
#include "platform/neighbor.hpp"

namespace zm::platform {

// The local address the routing table picks for dest, through a connected
// datagram socket; nothing is sent.
Result<boost::asio::ip::address> RouteSource(const boost::asio::ip::address& dest);

// Resolved rows of the IPv4 neighbour table, in the system's order; nullopt
// when the table cannot be read.
std::optional<std::vector<Neighbor>> NeighborTable();

// Names of virtual and tunnel adapters particular to this system, as a
// case-insensitive RE2 pattern, beyond the ones every system shares.
std::string_view VirtualAdapterNames();

}  // namespace zm::platform
