// Which local networks a scan searches and which addresses in them: at most
// two private IPv4 networks of real adapters, the default route's first, and
// never more than the /24 around the computer's own address.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>

#include "core/error.hpp"
#include "platform/adapters.hpp"
#include "platform/network.hpp"

namespace zm::discovery {

namespace ip = boost::asio::ip;

// A network chosen for a scan; prefixes hold their network address.
struct scanNetwork {
  std::string name;  // the adapter's
  ip::address_v4 self;
  ip::network_v4 scan;
  std::optional<ip::network_v4> whole;  // the adapter's prefix when larger than scan
  bool operator==(const scanNetwork&) const = default;
};

using neighbor = platform::Neighbor;

zm::Result<std::vector<scanNetwork>> systemNetworks();
zm::Result<std::vector<platform::Adapter>> localAdapters();
// At most two networks; the one holding routeSource comes first.
std::vector<scanNetwork> chooseNetworks(const std::vector<platform::Adapter>& adapters,
                                        const std::optional<ip::address>& routeSource);
// Every host address of scan in ascending order, without self.
std::vector<ip::address_v4> hostsOf(const scanNetwork& n);
zm::Result<ip::address> routeSource(ip::address dest);
// The table's rows inside prefix; nullopt when the table was not read.
std::optional<std::vector<neighbor>> neighbors(ip::network_v4 prefix);

// The name of a virtual, VPN or tunnel adapter.
bool isVirtualAdapter(const std::string& name);
bool contains(const ip::network_v4& prefix, const ip::address_v4& a);
// "192.168.1.0/24".
std::string prefixText(const ip::network_v4& p);

}  // namespace zm::discovery
