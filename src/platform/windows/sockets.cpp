// What the peer acknowledged, from the connection's TCP statistics
// (SIO_TCP_INFO, Windows 10 1703 and later; older systems and Wine refuse it).
#include "platform/sockets.hpp"

#include <winsock2.h>

#include "platform/system_error.hpp"
#include "platform/windows/os_error.hpp"

namespace zm::platform {
namespace {

// The control code and version 0 of its answer, as mstcpip.h has them for
// systems newer than the ones this build targets.
constexpr DWORD kTcpInfo = _WSAIORW(IOC_VENDOR, 39);
struct TcpInfo0 {
  int State;
  ULONG Mss;
  ULONG64 ConnectionTimeMs;
  BOOLEAN TimestampsEnabled;
  ULONG RttUs, MinRttUs, BytesInFlight, Cwnd, SndWnd, RcvWnd, RcvBuf;
  ULONG64 BytesOut, BytesIn;
  ULONG BytesReordered, BytesRetrans, FastRetrans, DupAcksIn, TimeoutEpisodes;
  UCHAR SynRetrans;
};

}  // namespace

Result<std::optional<uint64_t>> AcknowledgedBytes(std::intptr_t socket) {
  DWORD version = 0, got = 0;
  TcpInfo0 info{};
  if (::WSAIoctl(static_cast<SOCKET>(socket), kTcpInfo, &version, sizeof version, &info, sizeof info, &got, nullptr,
                 nullptr) != 0) {
    const int code = ::WSAGetLastError();
    // The control code is unknown to the system: it keeps no such count.
    if (code == WSAEOPNOTSUPP || code == WSAEINVAL || code == WSAENOPROTOOPT) return std::optional<uint64_t>();
    return Fail(windows_impl::winError("getsockopt", "SIO_TCP_INFO", static_cast<DWORD>(code)));
  }
  // Bytes sent counts the ones sent again too: what left once, less what
  // is still on its way. Never more than was acknowledged.
  const uint64_t sent = info.BytesOut - std::min<uint64_t>(info.BytesOut, info.BytesRetrans);
  return std::optional<uint64_t>(sent - std::min<uint64_t>(sent, info.BytesInFlight));
}

}  // namespace zm::platform
