// The route source through a connected UDP socket, the neighbour table from
// /proc/net/arp.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <boost/asio/ip/address.hpp>

#include "platform/linux/neighbor_table.hpp"
#include "platform/linux/os_error.hpp"

namespace zm::platform {

namespace {
namespace ip = boost::asio::ip;
}  // namespace

// Learns which local address the kernel would send from to reach dest: connect makes it choose a
// route and source, and getsockname reads the choice back. No datagram is sent.
Result<ip::address> RouteSource(const ip::address& dest) {
  sockaddr_storage to{};
  socklen_t toLen = 0;
  if (dest.is_v4()) {
    auto* s = reinterpret_cast<sockaddr_in*>(&to);
    s->sin_family = AF_INET;
    // The port only completes the address. The error text below repeats it, so the two must change
    // together.
    s->sin_port = htons(9);
    auto b = dest.to_v4().to_bytes();
    std::memcpy(&s->sin_addr, b.data(), 4);
    toLen = sizeof(sockaddr_in);
  } else {
    auto* s = reinterpret_cast<sockaddr_in6*>(&to);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(9);
    auto b = dest.to_v6().to_bytes();
    std::memcpy(&s->sin6_addr, b.data(), 16);
    // A link-local address is ambiguous without its interface, and connect would refuse it if the
    // scope were lost.
    s->sin6_scope_id = dest.to_v6().scope_id();
    toLen = sizeof(sockaddr_in6);
  }
  int fd = ::socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(linux_impl::osError("socket", "", errno));
  // Connecting a datagram socket only asks the routing table.
  sockaddr_storage local{};
  socklen_t localLen = sizeof local;
  // errno is taken inside the expression, before close can change it. getsockname runs only if
  // connect succeeded, and 0 means both did.
  int err = ::connect(fd, reinterpret_cast<sockaddr*>(&to), toLen) != 0 ? errno
            : ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ? errno
                                                                                    : 0;
  ::close(fd);
  if (err) return Fail(linux_impl::osError("dial udp", dest.to_string() + ":9", err));
  if (local.ss_family == AF_INET) {
    ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &reinterpret_cast<sockaddr_in*>(&local)->sin_addr, 4);
    return ip::address(ip::address_v4(b));
  }
  if (local.ss_family == AF_INET6) {
    ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr, 16);
    ip::address_v6 a(b);
    if (a.is_v4_mapped()) return ip::address(ip::make_address_v4(ip::v4_mapped, a));
    return ip::address(a);
  }
  return Fail("локальный адрес маршрута не IP");
}

// nullopt means the table could not be read; an empty list means it was read but held no usable
// row.
std::optional<std::vector<Neighbor>> NeighborTable() {
  std::ifstream in("/proc/net/arp");
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return linux_impl::ParseArpTable(text.str());
}

// A regular expression tied to the start of the name. The tun, tap and wg branches need a digit
// next: "tun0" matches, "tunnel" does not.
std::string_view VirtualAdapterNames() {
  // Bridges of libvirt, LXC and container networks, VMware's host adapters,
  // kernel tunnels and overlay networks.
  return "^(virbr|vmnet|lxcbr|lxdbr|cni|flannel|cali|podman|vxlan|kube|tun\\d|tap\\d|wg\\d|zt)";
}

}  // namespace zm::platform
