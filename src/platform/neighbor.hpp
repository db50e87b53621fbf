// One row of the IPv4 neighbour (ARP) table.
#pragma once

#include <cstdint>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

namespace zm::platform {

struct Neighbor {
  boost::asio::ip::address_v4 addr;
  std::vector<uint8_t> mac;  // 1 to 8 bytes, normally 6
  bool operator==(const Neighbor&) const = default;
};

}  // namespace zm::platform
