// The kernel's ARP table text: one row per neighbour under a line of column
// names; complete rows carry ATF_COM.
#include <algorithm>
#include <charconv>
#include <sstream>
#include <utility>

#include "platform/linux/neighbor_table.hpp"

namespace zm::platform {

namespace {
namespace ip = boost::asio::ip;
}  // namespace

namespace linux_impl {
namespace {

constexpr unsigned kComplete = 0x02;  // ATF_COM
constexpr size_t kMaxHardware = 8;

// Hexadecimal digits only, all of them used.
template <class T>
std::optional<T> hexNumber(std::string_view s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  // from_chars stops quietly at the first foreign character: "1g" reads as 1 without an error, and
  // only the check of the end pointer rejects it.
  if (ec != std::errc{} || end != s.data() + s.size() || s.empty() || s[0] == '+') return std::nullopt;
  return v;
}

std::optional<Neighbor> parseRow(std::string_view line) {
  std::istringstream row{std::string(line)};
  std::string addr, type, flags, hw;
  // Only the first four columns matter; the rest of the row is not read.
  if (!(row >> addr >> type >> flags >> hw)) return std::nullopt;
  if (!flags.starts_with("0x")) return std::nullopt;
  auto f = hexNumber<unsigned>(std::string_view(flags).substr(2));
  // One bit is tested, not the whole value: 0x6 & 0x2 is 0x2 and passes, 0x0 is dropped.
  if (!f || !(*f & kComplete)) return std::nullopt;
  boost::system::error_code ec;
  auto a = ip::make_address_v4(addr, ec);
  if (ec) return std::nullopt;
  auto mac = ParseHardwareAddress(hw);
  if (!mac || std::all_of(mac->begin(), mac->end(), [](uint8_t b) { return b == 0; })) return std::nullopt;
  return Neighbor{a, std::move(*mac)};
}

}  // namespace

std::optional<std::vector<uint8_t>> ParseHardwareAddress(std::string_view text) {
  std::vector<uint8_t> out;
  size_t i = 0;
  for (;;) {
    // Each turn needs a full pair. In "00:1b" i goes 0, 2, 3, 5 and ends; in "00:" it reaches 3,
    // where 3 + 2 exceeds the length, so a trailing colon fails, as does empty text.
    if (i + 2 > text.size()) return std::nullopt;
    auto b = hexNumber<uint8_t>(text.substr(i, 2));
    if (!b) return std::nullopt;
    // Groups past the limit are still checked for form, just not stored.
    if (out.size() < kMaxHardware) out.push_back(*b);
    i += 2;
    if (i == text.size()) return out;
    if (text[i] != ':') return std::nullopt;
    ++i;
  }
}

std::vector<Neighbor> ParseArpTable(std::string_view text) {
  std::vector<Neighbor> out;
  bool header = true;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // Without a final newline nl is npos, and substr then takes all that remains, so the last row
    // is not lost.
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (std::exchange(header, false)) continue;  // the column names
    if (auto n = parseRow(line)) out.push_back(std::move(*n));
  }
  return out;
}

}  // namespace linux_impl

}  // namespace zm::platform
