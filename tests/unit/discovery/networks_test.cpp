/*
 * Checks which networks of a computer are searched for printers and which hosts that covers.
 * Adapters are made up in memory and passed to chooseNetworks, whose result is compared as text,
 * and hostsOf then lists the addresses to try. The last test covers the name filter that keeps
 * virtual adapters out.
 */
#include <gtest/gtest.h>

#include "discovery/networks.hpp"

namespace zm::discovery {
namespace {

platform::Adapter adapter(std::string name, std::vector<std::pair<std::string, int>> addrs, bool up = true) {
  platform::Adapter a;
  a.name = std::move(name);
  a.up = up;
  for (auto& [addr, bits] : addrs) a.addresses.push_back({ip::make_address(addr), bits});
  return a;
}

std::vector<std::string> names(const std::vector<scanNetwork>& nets) {
  std::vector<std::string> out;
  for (const auto& n : nets) out.push_back(n.name + " " + prefixText(n.scan) + (n.whole ? " " + prefixText(*n.whole) : ""));
  return out;
}

// Each adapter but the last fails for one reason: loopback, point-to-point, a virtual name or
// being down. The last one keeps only its private IPv4 address and loses the link-local and public
// ones.
TEST(ChooseNetworks, RealPrivateNetworksOnly) {
  auto lo = adapter("lo", {{"127.0.0.1", 8}});
  lo.loopback = true;
  auto ppp = adapter("ppp0", {{"10.64.0.2", 24}});
  ppp.pointToPoint = true;
  std::vector<platform::Adapter> adapters = {
      lo,
      ppp,
      adapter("vEthernet (WSL)", {{"172.24.16.1", 20}}),
      adapter("docker0", {{"172.17.0.1", 16}}),
#ifdef __linux__  // names of the Linux build's own list
      adapter("virbr0", {{"192.168.122.1", 24}}),
#endif
      adapter("eth1", {{"192.168.7.2", 24}}, false),  // down
      adapter("Беспроводная сеть", {{"fe80::1", 64}, {"85.10.1.2", 24}, {"169.254.3.4", 16}, {"192.168.1.37", 24}}),
  };
  auto chosen = chooseNetworks(adapters, std::nullopt);
  EXPECT_EQ(names(chosen), std::vector<std::string>{"Беспроводная сеть 192.168.1.0/24"});
  ASSERT_EQ(chosen.size(), 1u);
  auto hosts = hostsOf(chosen[0]);
  // A /24 has 256 addresses; without the network address, the broadcast address and the computer's
  // own .37, 253 remain.
  EXPECT_EQ(hosts.size(), 253u);
  EXPECT_EQ(hosts.front().to_string(), "192.168.1.1");
  EXPECT_EQ(hosts.back().to_string(), "192.168.1.254");
  EXPECT_EQ(std::count(hosts.begin(), hosts.end(), ip::make_address_v4("192.168.1.37")), 0);
}

TEST(ChooseNetworks, LargeNetworksAreSearchedAroundTheOwnAddress) {
  auto chosen = chooseNetworks({adapter("eth0", {{"10.1.2.3", 16}, {"172.16.5.6", 31}, {"192.168.9.9", 32}})}, std::nullopt);
  EXPECT_EQ(names(chosen), std::vector<std::string>{"eth0 10.1.2.0/24 10.1.0.0/16"});
}

// The adapter holding the route's source address moves to the front, and the others keep their
// order. An IPv4-mapped IPv6 source matches its IPv4 address.
TEST(ChooseNetworks, RouteSourceFirstAndAtMostTwo) {
  std::vector<platform::Adapter> adapters = {adapter("eth0", {{"192.168.1.5", 24}}), adapter("eth1", {{"10.0.0.5", 24}}),
                                             adapter("wlan0", {{"172.20.1.5", 24}})};
  EXPECT_EQ(names(chooseNetworks(adapters, ip::make_address("172.20.1.5"))),
            (std::vector<std::string>{"wlan0 172.20.1.0/24", "eth0 192.168.1.0/24"}));
  EXPECT_EQ(names(chooseNetworks(adapters, ip::make_address("::ffff:10.0.0.5"))),
            (std::vector<std::string>{"eth1 10.0.0.0/24", "eth0 192.168.1.0/24"}));
  EXPECT_EQ(names(chooseNetworks(adapters, std::nullopt)),
            (std::vector<std::string>{"eth0 192.168.1.0/24", "eth1 10.0.0.0/24"}));
}

// The /30 spans .0 to .3; the network address .0, the own .1 and the broadcast address .3 drop
// out, leaving .2.
TEST(ChooseNetworks, SmallNetworks) {
  auto chosen = chooseNetworks({adapter("eth0", {{"192.168.50.1", 30}})}, std::nullopt);
  ASSERT_EQ(chosen.size(), 1u);
  auto hosts = hostsOf(chosen[0]);
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].to_string(), "192.168.50.2");
}

TEST(ChooseNetworks, VirtualAdapterNames) {
  for (std::string name : {"vEthernet (Default Switch)", "Hyper-V Virtual Ethernet", "VMware Network Adapter VMnet8",
                           "VirtualBox Host-Only", "br-3f2a", "veth12ab", "TAP-Windows Adapter V9", "wintun", "WireGuard",
                           "tailscale0", "ZeroTier One", "Hamachi", "Cisco VPN", "Bluetooth PAN", "Loopback Pseudo",
                           "happ-tun"})
    EXPECT_TRUE(isVirtualAdapter(name)) << name;
#ifdef __linux__
  for (std::string name : {"virbr0", "vmnet8", "tun0", "wg0", "lxcbr0"}) EXPECT_TRUE(isVirtualAdapter(name)) << name;
#endif
  // "vpnless" and "eth-tap2" contain "vpn" and "tap" but must pass, so a bare substring search for
  // those words would not do.
  for (std::string name : {"eth0", "Ethernet", "Беспроводная сеть", "enp3s0", "wlp2s0", "Wi-Fi", "vpnless", "eth-tap2"})
    EXPECT_FALSE(isVirtualAdapter(name)) << name;
}

}  // namespace
}  // namespace zm::discovery
