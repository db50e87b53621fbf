// The IPv4 ARP table from GetIpNetTable, read as its rows are laid out.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "platform/network.hpp"
#include "platform/windows/ip_helper.hpp"

namespace zm::platform {
namespace windows_impl {
namespace {

// dwIndex, dwPhysAddrLen, bPhysAddr[8], dwAddr, dwType.
constexpr size_t kRow = 24, kHardwareAt = 8, kAddrAt = 16, kTypeAt = 20, kMaxHardware = 8;
constexpr uint32_t kDynamic = 3, kStatic = 4;
static_assert(sizeof(MIB_IPNETROW) == kRow && offsetof(MIB_IPNETROW, bPhysAddr) == kHardwareAt &&
              offsetof(MIB_IPNETROW, dwAddr) == kAddrAt && offsetof(MIB_IPNETROW, dwType) == kTypeAt &&
              offsetof(MIB_IPNETTABLE, table) == 4);

uint32_t word(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

std::vector<Neighbor> NeighborRows(std::span<const uint8_t> table) {
  std::vector<Neighbor> out;
  if (table.size() < 4) return out;
  const uint32_t count = word(table.data());
  for (size_t i = 0, at = 4; i < count && at + kRow <= table.size(); ++i, at += kRow) {
    const uint8_t* row = table.data() + at;
    const uint32_t len = word(row + 4), type = word(row + kTypeAt);
    if (len == 0 || (type != kDynamic && type != kStatic)) continue;
    boost::asio::ip::address_v4::bytes_type addr;
    std::memcpy(addr.data(), row + kAddrAt, 4);  // network byte order, as the bytes go
    const uint8_t* hw = row + kHardwareAt;
    const uint8_t* end = hw + std::min<size_t>(len, kMaxHardware);
    // All zeros is no hardware address: Wine lists addresses still being
    // resolved (or never answering) that way.
    if (std::all_of(hw, end, [](uint8_t b) { return b == 0; })) continue;
    out.push_back({boost::asio::ip::address_v4(addr), {hw, end}});
  }
  return out;
}

}  // namespace windows_impl

std::optional<std::vector<Neighbor>> NeighborTable() {
  ULONG size = 0;
  if (::GetIpNetTable(nullptr, &size, FALSE) != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::vector<uint8_t> buf(size);
  if (::GetIpNetTable(reinterpret_cast<MIB_IPNETTABLE*>(buf.data()), &size, FALSE) != NO_ERROR) return std::nullopt;
  return windows_impl::NeighborRows(buf);
}

}  // namespace zm::platform
