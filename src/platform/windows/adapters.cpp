// Adapters from GetAdaptersAddresses, with their gateways.
#include "platform/adapters.hpp"

#include <cstring>

#include "platform/windows/ip_helper.hpp"
#include "platform/windows/os_error.hpp"
#include "platform/windows/wide.hpp"

namespace zm::platform {
namespace windows_impl {
namespace {

namespace ip = boost::asio::ip;

// Gives nothing for a null pointer, another family or a length shorter than that family's
// structure, so the casts below never read past what the system supplied.
std::optional<ip::address> address(const SOCKET_ADDRESS& sa) {
  const sockaddr* s = sa.lpSockaddr;
  if (!s) return std::nullopt;
  if (s->sa_family == AF_INET && sa.iSockaddrLength >= static_cast<int>(sizeof(sockaddr_in))) {
    ip::address_v4::bytes_type b;
    // Both sides hold the bytes in network order, so they are copied without swapping.
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(s)->sin_addr, 4);
    return ip::address_v4(b);
  }
  if (s->sa_family == AF_INET6 && sa.iSockaddrLength >= static_cast<int>(sizeof(sockaddr_in6))) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(s);
    ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &s6->sin6_addr, 16);
    // A link-local IPv6 address is ambiguous without its scope, since the same one may exist on
    // several links.
    return ip::address_v6(b, s6->sin6_scope_id);
  }
  return std::nullopt;
}

Adapter::Kind kindOf(IFTYPE type) {
  if (type == IF_TYPE_ETHERNET_CSMACD) return Adapter::Kind::Ethernet;
  if (type == IF_TYPE_IEEE80211) return Adapter::Kind::WiFi;
  return Adapter::Kind::Other;
}

bool pointToPoint(IFTYPE type) { return type == IF_TYPE_PPP || type == IF_TYPE_TUNNEL; }

bool ipv4Gateway(const IP_ADAPTER_ADDRESSES& row) {
  for (const auto* g = row.FirstGatewayAddress; g; g = g->Next)
    if (auto a = address(g->Address); a && a->is_v4() && !a->is_unspecified()) return true;
  return false;
}

}  // namespace

Adapter AdapterFromRow(const IP_ADAPTER_ADDRESSES& row) {
  Adapter ad;
  // The IPv4 index; an adapter without IPv4 has only its IPv6 one.
  ad.index = static_cast<int>(row.IfIndex ? row.IfIndex : row.Ipv6IfIndex);
  ad.name = row.FriendlyName ? Narrow(row.FriendlyName) : std::string();
  ad.up = row.OperStatus == IfOperStatusUp;
  ad.loopback = row.IfType == IF_TYPE_SOFTWARE_LOOPBACK;
  ad.pointToPoint = pointToPoint(row.IfType);
  ad.kind = kindOf(row.IfType);
  ad.gateway = ipv4Gateway(row);
  for (const auto* u = row.FirstUnicastAddress; u; u = u->Next)
    if (auto a = address(u->Address)) ad.addresses.push_back({*a, u->OnLinkPrefixLength});
  // The reported length is capped at the array's size, so the copy stays inside the row; an
  // adapter without a hardware address gets an empty one.
  const size_t hw = std::min<size_t>(row.PhysicalAddressLength, sizeof row.PhysicalAddress);
  ad.hardware.assign(row.PhysicalAddress, row.PhysicalAddress + hw);
  return ad;
}

}  // namespace windows_impl

Result<std::vector<Adapter>> Adapters() {
  constexpr ULONG kFlags =
      GAA_FLAG_INCLUDE_GATEWAYS | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // Adapters may come and go between the calls: the size asked for is tried
  // a few times.
  ULONG size = 16 * 1024, err = ERROR_BUFFER_OVERFLOW;
  std::vector<uint64_t> buf;  // aligned for the rows
  // The preset overflow code lets the first call run. Each overflow leaves the needed size in size
  // for the next round; a third one ends the loop and is reported as an error.
  for (int call = 0; call < 3 && err == ERROR_BUFFER_OVERFLOW; ++call) {
    // The extra element covers the division's remainder: 20001 bytes give 2501 elements, or 20008
    // bytes.
    buf.assign(size / sizeof(uint64_t) + 1, 0);
    err = ::GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()),
                                 &size);
  }
  std::vector<Adapter> out;
  // No adapters at all is an empty list, not a failure.
  if (err == ERROR_NO_DATA) return out;
  if (err != ERROR_SUCCESS) return Fail(windows_impl::winError("getifaddrs", "", err));
  // The rows and the names and addresses they point to lie inside buf, so they are converted while
  // it is still alive.
  for (const auto* row = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buf.data()); row; row = row->Next)
    out.push_back(windows_impl::AdapterFromRow(*row));
  return out;
}

}  // namespace zm::platform
