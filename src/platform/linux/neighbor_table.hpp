// Reading the kernel's /proc/net/arp text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/neighbor.hpp"

namespace zm::platform::linux_impl {

// Complete rows only: incomplete and failed entries (no ATF_COM flag),
// rows without a hardware address, and rows that do not parse are left out.
std::vector<Neighbor> ParseArpTable(std::string_view text);
// "00:1b:82:0a:0b:0c" → its bytes, at most 8 kept; nullopt unless it is 1 or
// more groups of two hexadecimal digits joined by colons.
std::optional<std::vector<uint8_t>> ParseHardwareAddress(std::string_view text);

}  // namespace zm::platform::linux_impl
