// The route source from the routing table (GetBestRoute2), or, where the
// system cannot answer that (Wine), from a connected UDP socket: connecting
// it only asks the routing table, nothing is sent.
#include "platform/network.hpp"

#include <cstring>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "platform/system_error.hpp"
#include "platform/windows/ip_helper.hpp"

namespace zm::platform {
namespace {

namespace ip = boost::asio::ip;

ip::address unmapped(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

std::optional<ip::address> bestRouteSource(const ip::address& dest) {
  SOCKADDR_INET to{}, from{};
  if (dest.is_v4()) {
    to.Ipv4.sin_family = AF_INET;
    auto b = dest.to_v4().to_bytes();
    std::memcpy(&to.Ipv4.sin_addr, b.data(), 4);
  } else {
    to.Ipv6.sin6_family = AF_INET6;
    auto b = dest.to_v6().to_bytes();
    std::memcpy(&to.Ipv6.sin6_addr, b.data(), 16);
    to.Ipv6.sin6_scope_id = dest.to_v6().scope_id();
  }
  MIB_IPFORWARD_ROW2 route{};
  if (::GetBestRoute2(nullptr, 0, nullptr, &to, 0, &route, &from) != NO_ERROR) return std::nullopt;
  if (from.si_family == AF_INET) {
    ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &from.Ipv4.sin_addr, 4);
    return ip::address_v4(b);
  }
  if (from.si_family == AF_INET6) {
    ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &from.Ipv6.sin6_addr, 16);
    return unmapped(ip::address_v6(b));
  }
  return std::nullopt;
}

Result<ip::address> udpRouteSource(const ip::address& dest) {
  boost::asio::io_context io;
  ip::udp::socket s(io);
  boost::system::error_code ec;
  s.open(dest.is_v4() ? ip::udp::v4() : ip::udp::v6(), ec);
  if (ec) return Fail(FailureText("socket", "", ec));
  s.connect({dest, 9}, ec);
  auto local = ec ? ip::udp::endpoint() : s.local_endpoint(ec);
  if (ec) return Fail(FailureText("dial udp", dest.to_string() + ":9", ec));
  return unmapped(local.address());
}

}  // namespace

Result<ip::address> RouteSource(const ip::address& dest) {
  const ip::address to = unmapped(dest);
  if (auto from = bestRouteSource(to)) return *from;
  return udpRouteSource(to);
}

// The shared pattern already names Windows' virtual adapters.
std::string_view VirtualAdapterNames() { return ""; }

}  // namespace zm::platform
