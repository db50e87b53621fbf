// The computer's network adapters as the system lists them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/error.hpp"

namespace zm::platform {

struct Prefix {
  boost::asio::ip::address addr;
  int bits = 0;  // leading one-bits of the mask
};

struct Adapter {
  int index = 0;     // the system's interface index
  std::string name;  // as the system shows it to users
  bool up = false, loopback = false, pointToPoint = false;
  enum class Kind { Ethernet, WiFi, Other } kind = Kind::Other;
  bool gateway = false;  // an IPv4 default route leaves through it
  std::vector<Prefix> addresses;  // IPv4 and IPv6, in the system's order
  std::vector<uint8_t> hardware;  // empty when it has none
};

// Every interface in the system's order; one whose addresses cannot be read
// is left out.
Result<std::vector<Adapter>> Adapters();

}  // namespace zm::platform
