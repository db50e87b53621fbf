/*
 * Picks the networks a scan searches and lists the addresses in them. Adapters that are down,
 * virtual or without a private IPv4 address drop out; each remaining address gives a range of at
 * most 254 hosts, and at most two ranges are kept. The local address used for outgoing traffic
 * decides which range comes first, and so which one survives the cut. The same prefix test also
 * narrows the system's neighbour table to the addresses asked about.
 */
#include "discovery/networks.hpp"

#include <re2/re2.h>

namespace zm::discovery {
namespace {

// The names every system shares, and the ones particular to this system.
struct NamePatterns {
  RE2 common{R"((?i)vethernet|hyper-?v|\bwsl\b|vmware|virtualbox|vbox|docker|^br-|^veth|\btap\b|\btun\b|wintun|wireguard|tailscale|zerotier|hamachi|\bvpn\b|xray|v2ray|happ|bluetooth|loopback)"};
  std::optional<RE2> system;
  NamePatterns() {
    auto extra = platform::VirtualAdapterNames();
    // Left unset when there are no extra names, because an empty pattern would match every adapter
    // and leave nothing to scan.
    if (!extra.empty()) system.emplace("(?i)" + std::string(extra));
  }
};

const NamePatterns& namePatterns() {
  static const NamePatterns p;
  return p;
}

bool isPrivate(const ip::address_v4& a) {
  auto b = a.to_bytes();
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
}

// The IPv4 address and prefix length of an adapter's address, IPv4-mapped
// ones included.
std::optional<std::pair<ip::address_v4, int>> ipv4Of(const platform::Prefix& p) {
  if (p.addr.is_v4()) return std::pair{p.addr.to_v4(), p.bits};
  auto v6 = p.addr.to_v6();
  if (!v6.is_v4_mapped() || p.bits < 96) return std::nullopt;
  return std::pair{ip::make_address_v4(ip::v4_mapped, v6), p.bits - 96};
}

ip::network_v4 canonical(ip::address_v4 a, int bits) { return ip::network_v4(a, static_cast<unsigned short>(bits)).canonical(); }

}  // namespace

bool isVirtualAdapter(const std::string& name) {
  const auto& p = namePatterns();
  return RE2::PartialMatch(name, p.common) || (p.system && RE2::PartialMatch(name, *p.system));
}

bool contains(const ip::network_v4& prefix, const ip::address_v4& a) {
  // Handled apart because shifting a 32-bit value by 32 is undefined.
  if (prefix.prefix_length() == 0) return true;
  uint32_t mask = ~uint32_t{0} << (32 - prefix.prefix_length());
  return (a.to_uint() & mask) == (prefix.address().to_uint() & mask);
}

std::string prefixText(const ip::network_v4& p) { return p.canonical().to_string(); }

std::vector<scanNetwork> chooseNetworks(const std::vector<platform::Adapter>& adapters,
                                        const std::optional<ip::address>& routeSource) {
  std::vector<scanNetwork> out;
  for (const auto& ad : adapters) {
    if (!ad.up || ad.loopback || ad.pointToPoint || isVirtualAdapter(ad.name)) continue;
    for (const auto& p : ad.addresses) {
      auto v4 = ipv4Of(p);
      // Prefixes of 31 and 32 bits leave no other host between the network and broadcast
      // addresses.
      if (!v4 || !isPrivate(v4->first) || v4->second > 30 || v4->second < 0) continue;
      auto [addr, bits] = *v4;
      scanNetwork n{ad.name, addr, canonical(addr, bits), std::nullopt};
      if (bits < 24) {
        n.whole = n.scan;
        n.scan = canonical(addr, 24);
      }
      bool preferred = routeSource && ((routeSource->is_v4() && routeSource->to_v4() == addr) ||
                                       (routeSource->is_v6() && routeSource->to_v6().is_v4_mapped() &&
                                        ip::make_address_v4(ip::v4_mapped, routeSource->to_v6()) == addr));
      if (preferred) out.insert(out.begin(), std::move(n));
      else out.push_back(std::move(n));
    }
  }
  // Cut only after all adapters were seen, so a preferred network found last is still kept.
  if (out.size() > 2) out.resize(2);
  return out;
}

std::vector<ip::address_v4> hostsOf(const scanNetwork& n) {
  std::vector<ip::address_v4> out;
  uint32_t first = n.scan.network().to_uint(), last = n.scan.broadcast().to_uint();
  // Network and broadcast addresses are left out: a /24 gives .1 to .254, less self. The 64-bit
  // counter cannot wrap at the top of the address range.
  for (uint64_t a = uint64_t{first} + 1; a < last; ++a) {
    ip::address_v4 addr(static_cast<uint32_t>(a));
    if (addr != n.self) out.push_back(addr);
  }
  return out;
}

zm::Result<std::vector<platform::Adapter>> localAdapters() { return platform::Adapters(); }

zm::Result<ip::address> routeSource(ip::address dest) { return platform::RouteSource(dest); }

zm::Result<std::vector<scanNetwork>> systemNetworks() {
  auto adapters = localAdapters();
  if (!adapters) return Fail(adapters.error());
  // Only sets the order: if no route is found, the networks stay in adapter order and the call
  // still succeeds.
  auto source = routeSource(ip::make_address_v4("1.1.1.1"));
  return chooseNetworks(*adapters, source ? std::optional(*source) : std::nullopt);
}

std::optional<std::vector<neighbor>> neighbors(ip::network_v4 prefix) {
  auto table = platform::NeighborTable();
  if (!table) return std::nullopt;
  std::erase_if(*table, [&](const neighbor& n) { return !contains(prefix, n.addr); });
  return table;
}

}  // namespace zm::discovery
