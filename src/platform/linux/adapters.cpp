// Adapters from getifaddrs, their kind from /sys/class/net, default routes
// from /proc/net/route.
#include "platform/adapters.hpp"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "platform/linux/os_error.hpp"

namespace zm::platform {
namespace {

namespace ip = boost::asio::ip;

int maskBits(const sockaddr* mask) {
  if (!mask) return 0;
  int bits = 0;
  auto count = [&](const unsigned char* b, size_t n) {
    for (size_t i = 0; i < n; ++i) bits += std::popcount(static_cast<unsigned>(b[i]));
  };
  if (mask->sa_family == AF_INET)
    count(reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr), 4);
  else if (mask->sa_family == AF_INET6)
    count(reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr, 16);
  return bits;
}

// Gives nothing for a null pointer and for families other than IPv4 and IPv6, so the caller can
// pass ifa_addr unchecked.
std::optional<ip::address> address(const sockaddr* sa) {
  if (!sa) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return ip::address_v4(b);
  }
  if (sa->sa_family == AF_INET6) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ip::address_v6::bytes_type b;
    std::memcpy(b.data(), s6->sin6_addr.s6_addr, 16);
    // The scope id stays with the address: a link-local address means something only together with
    // its interface.
    return ip::address_v6(b, s6->sin6_scope_id);
  }
  return std::nullopt;
}

// A file that cannot be opened reads as an empty line, which kindOf then takes for "not Ethernet".
std::string readLine(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

Adapter::Kind kindOf(const std::string& name) {
  const std::filesystem::path dir = std::filesystem::path("/sys/class/net") / name;
  std::error_code ec;
  if (readLine(dir / "type") != "1") return Adapter::Kind::Other;  // not ARPHRD_ETHER
  // Wi-Fi interfaces report type 1 as well, so these entries tell them from wired ones. With ec a
  // failed lookup counts as absent instead of throwing.
  if (std::filesystem::exists(dir / "wireless", ec) || std::filesystem::exists(dir / "phy80211", ec))
    return Adapter::Kind::WiFi;
  return Adapter::Kind::Ethernet;
}

// Interfaces an IPv4 default route leaves through.
std::set<std::string> defaultRouteInterfaces() {
  constexpr unsigned kGatewayFlag = 0x2;  // RTF_GATEWAY
  std::set<std::string> out;
  std::ifstream in("/proc/net/route");
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string iface, dest, gateway;
    unsigned flags = 0;
    // Rows that are too short or carry no hex flags are skipped. Flags "0003" read as 3, and 3 & 2
    // is not zero, so such a row with destination 00000000 counts.
    if (!(row >> iface >> dest >> gateway >> std::hex >> flags)) continue;
    if (dest == "00000000" && (flags & kGatewayFlag)) out.insert(iface);
  }
  return out;
}

}  // namespace

Result<std::vector<Adapter>> Adapters() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail(linux_impl::osError("getifaddrs", "", errno));
  std::vector<Adapter> out;
  std::map<std::string, size_t> byName;
  const auto gateways = defaultRouteInterfaces();
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    // getifaddrs gives an entry per address, so an interface can come up several times: its first
    // entry makes the Adapter, later ones add to it. byName holds positions, not pointers, because
    // push_back may move the elements.
    auto [it, added] = byName.try_emplace(a->ifa_name, out.size());
    if (added) {
      Adapter ad;
      ad.name = a->ifa_name;
      ad.index = static_cast<int>(::if_nametoindex(a->ifa_name));
      ad.up = a->ifa_flags & IFF_UP;
      ad.loopback = a->ifa_flags & IFF_LOOPBACK;
      ad.pointToPoint = a->ifa_flags & IFF_POINTOPOINT;
      ad.kind = kindOf(ad.name);
      ad.gateway = gateways.contains(ad.name);
      out.push_back(std::move(ad));
    }
    Adapter& ad = out[it->second];
    if (a->ifa_addr && a->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      // Bounded by the array, so a larger stated length cannot read past sll_addr.
      ad.hardware.assign(ll->sll_addr, ll->sll_addr + std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr));
      continue;
    }
    if (auto addr = address(a->ifa_addr)) ad.addresses.push_back({*addr, maskBits(a->ifa_netmask)});
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace zm::platform
