/*
 * Asks the kernel, through TCP_INFO, how many sent bytes the other end has acknowledged.
 */
#include "platform/sockets.hpp"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>

#include "platform/linux/os_error.hpp"

namespace zm::platform {

Result<std::optional<uint64_t>> AcknowledgedBytes(std::intptr_t socket) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_INFO, &info, &len) != 0)
    return Fail(linux_impl::osError("getsockopt", "TCP_INFO", errno));
  // The kernel sets len to what it filled in; an older one may stop short of this field, and that
  // gives no value, not zero.
  if (len < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
    return std::optional<uint64_t>();
  return std::optional<uint64_t>(info.tcpi_bytes_acked);
}

}  // namespace zm::platform
