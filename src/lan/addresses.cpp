/*
 * Lists the machine's private IPv4 addresses, best-ranked adapters first. LocalAddresses ranks the
 * adapters, collects addresses from those that are up and not loopback, sorts them and cuts the
 * list. SystemLocalAddresses feeds it the platform's adapters and passes on a failure to read
 * them.
 */
#include "lan/addresses.hpp"

#include <algorithm>
#include <map>

#include <re2/re2.h>

namespace zm::lan {

namespace {

constexpr size_t kMaxAddresses = 8;

bool privateV4(const boost::asio::ip::address_v4& a) {
  auto b = a.to_bytes();
  // The mask accepts a second byte of 16 to 31: 31 & 0xf0 is 16, but 32 & 0xf0 is 32.
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
}

}  // namespace

bool virtualAdapter(std::string_view name) {
  // Compiled once and matched anywhere in the name; \b keeps tap from matching inside a word such
  // as "tape".
  static const RE2 pattern(
      R"((?i)vethernet|hyper-?v|\bwsl\b|vmware|virtualbox|vbox|docker|^br-|^veth|\btap\b|\btun\b|wintun|wireguard|tailscale|zerotier|hamachi|\bvpn\b|xray|v2ray|happ|bluetooth|loopback)");
  return RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), pattern);
}

int adapterRank(const platform::Adapter& a) {
  bool real = (a.kind == platform::Adapter::Kind::Ethernet || a.kind == platform::Adapter::Kind::WiFi) &&
              !virtualAdapter(a.name);
  // A gateway outweighs the adapter's type: a virtual adapter with one (2) beats a real one
  // without (1).
  if (real) return a.gateway ? 3 : 1;
  return a.gateway ? 2 : 0;
}

std::vector<std::string> LocalAddresses(const std::vector<platform::Adapter>& adapters) {
  std::map<int, int> ranks;
  for (const auto& a : adapters) ranks[a.index] = adapterRank(a);
  struct Candidate {
    std::string ip;
    int rank = 0;
  };
  std::vector<Candidate> found;
  for (const auto& a : adapters) {
    if (!a.up || a.loopback) continue;
    for (const auto& p : a.addresses) {
      auto ip = p.addr;
      // An IPv4 address in IPv6 form is unwrapped first, or the IPv4 test below would drop it.
      if (ip.is_v6() && ip.to_v6().is_v4_mapped())
        ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
      if (!ip.is_v4() || !privateV4(ip.to_v4())) continue;
      found.push_back({ip.to_string(), ranks[a.index]});
    }
  }
  std::stable_sort(found.begin(), found.end(), [](const Candidate& x, const Candidate& y) {
    // Equal ranks compare as text, so an address ending in .10 comes before one ending in .9.
    return x.rank != y.rank ? x.rank > y.rank : x.ip < y.ip;
  });
  std::vector<std::string> out;
  // Cutting after the sort drops the lowest ranks.
  for (size_t i = 0; i < found.size() && i < kMaxAddresses; ++i) out.push_back(found[i].ip);
  return out;
}

Result<std::vector<std::string>> SystemLocalAddresses() {
  auto adapters = platform::Adapters();
  if (!adapters) return Fail(adapters.error());
  return LocalAddresses(*adapters);
}

}  // namespace zm::lan
