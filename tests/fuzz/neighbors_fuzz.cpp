// fuzz-sources: src/platform/linux/neighbor_table.cpp
// The neighbour table text and hardware address parsers: any text gives rows
// with 1 to 8 address bytes that are not all zero, never a crash.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/linux/neighbor_table.hpp"

using namespace zm::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& row : linux_impl::ParseArpTable(text)) {
    if (row.mac.empty() || row.mac.size() > 8) std::abort();
    if (std::all_of(row.mac.begin(), row.mac.end(), [](uint8_t b) { return b == 0; })) std::abort();
  }
  if (auto mac = linux_impl::ParseHardwareAddress(text); mac && (mac->empty() || mac->size() > 8 || size < 2)) std::abort();
  return 0;
}
