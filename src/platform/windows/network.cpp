// The route source through a connected UDP socket: connecting it only asks
// the routing table, nothing is sent.
#include "platform/network.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "platform/system_error.hpp"

namespace zm::platform {

Result<boost::asio::ip::address> RouteSource(const boost::asio::ip::address& dest) {
  namespace ip = boost::asio::ip;
  boost::asio::io_context io;
  ip::udp::socket s(io);
  boost::system::error_code ec;
  s.open(dest.is_v4() ? ip::udp::v4() : ip::udp::v6(), ec);
  if (ec) return Fail(FailureText("socket", "", ec));
  s.connect({dest, 9}, ec);
  auto local = ec ? ip::udp::endpoint() : s.local_endpoint(ec);
  if (ec) return Fail(FailureText("dial udp", dest.to_string() + ":9", ec));
  auto a = local.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::address(ip::make_address_v4(ip::v4_mapped, a.to_v6()));
  return a;
}

// The shared pattern already names Windows' virtual adapters.
std::string_view VirtualAdapterNames() { return ""; }

}  // namespace zm::platform
