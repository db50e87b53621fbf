#include <gtest/gtest.h>

#include "lan/addresses.hpp"

namespace zm::lan {
namespace {

using Kind = platform::Adapter::Kind;

platform::Adapter adapter(int index, std::string name, Kind kind, bool gateway, std::vector<std::string> addrs) {
  platform::Adapter a;
  a.index = index;
  a.name = std::move(name);
  a.up = true;
  a.kind = kind;
  a.gateway = gateway;
  for (const auto& s : addrs) a.addresses.push_back({boost::asio::ip::make_address(s), 24});
  return a;
}

TEST(LocalAddresses, RanksAdaptersAndKeepsPrivateIPv4) {
  auto tunnel = adapter(3, "tun0", Kind::Other, false, {"192.168.56.1"});
  auto loopback = adapter(4, "lo", Kind::Other, false, {"127.0.0.1"});
  loopback.loopback = true;
  auto down = adapter(5, "eth1", Kind::Ethernet, true, {"10.9.9.9"});
  down.up = false;
  std::vector<platform::Adapter> list = {
      tunnel,
      adapter(2, "enp3s0", Kind::Ethernet, false, {"10.0.0.5", "fe80::1", "85.10.1.2", "169.254.3.3"}),
      adapter(1, "wlp2s0", Kind::WiFi, true, {"192.168.1.9", "::ffff:172.16.0.4"}),
      loopback,
      down,
  };
  EXPECT_EQ(LocalAddresses(list), (std::vector<std::string>{"172.16.0.4", "192.168.1.9", "10.0.0.5", "192.168.56.1"}));
}

TEST(LocalAddresses, VirtualAdaptersRankBelowRealOnes) {
  struct Case {
    const char* name;
    Kind kind;
    bool gateway;
    int rank;
  };
  const Case cases[] = {
      {"enp3s0", Kind::Ethernet, true, 3},   {"wlan0", Kind::WiFi, false, 1},
      {"docker0", Kind::Ethernet, false, 0}, {"br-5f2a", Kind::Ethernet, false, 0},
      {"veth12ab", Kind::Ethernet, false, 0}, {"vEthernet (WSL)", Kind::Ethernet, false, 0},
      {"tailscale0", Kind::Other, true, 2},  {"wg0", Kind::Other, false, 0},
      {"Ethernet 2", Kind::Ethernet, false, 1}, {"wsl-bridge", Kind::Ethernet, false, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(adapterRank(adapter(1, c.name, c.kind, c.gateway, {})), c.rank) << c.name;
}

TEST(LocalAddresses, AtMostEightInByteOrder) {
  std::vector<std::string> addrs;
  for (int i = 1; i <= 10; ++i) addrs.push_back("192.168.1." + std::to_string(i));
  auto out = LocalAddresses({adapter(1, "eth0", Kind::Ethernet, true, addrs)});
  EXPECT_EQ(out, (std::vector<std::string>{"192.168.1.1", "192.168.1.10", "192.168.1.2", "192.168.1.3", "192.168.1.4",
                                           "192.168.1.5", "192.168.1.6", "192.168.1.7"}));
}

}  // namespace
}  // namespace zm::lan
