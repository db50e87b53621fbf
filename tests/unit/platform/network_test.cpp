/*
 * Checks how the kernel's ARP table is read into neighbours and which local address the system
 * would send from. The parsing tests work on text alone; the route test asks the running machine.
 */
#include <gtest/gtest.h>

#include "platform/linux/neighbor_table.hpp"
#include "platform/network.hpp"

namespace zm::platform {
namespace {

namespace ip = boost::asio::ip;

TEST(NeighborTable, CompleteRowsWithAHardwareAddress) {
  const std::string text =
      "IP address       HW type     Flags       HW address            Mask     Device\n"
      "192.168.1.1      0x1         0x2         00:1b:82:0a:0b:0c     *        eth0\n"
      "192.168.1.9      0x1         0x0         00:00:00:00:00:00     *        eth0\n"   // incomplete
      "192.168.1.10     0x1         0x6         00:1D:9A:01:02:03     *        eth0\n"   // static
      "192.168.1.11     0x1         0x2         00:00:00:00:00:00     *        eth0\n"   // no address
      "192.168.1.12     0x20        0x2         80:00:02:08:fe:80:00:00:00:00:00:00:00:02:c9:03:00:0a:0b:0c     *  ib0\n"
      "192.168.1.300    0x1         0x2         00:1b:82:0a:0b:0d     *        eth0\n"   // not an address
      "10.0.0.1 0x1 zz 00:1b:82:0a:0b:0e * eth0\n"
      "10.0.0.2 0x1 0x2\n"
      "\n"
      "10.0.0.3\t0x1\t0x2\t78:5f:4c:aa:bb:cc\t*\teth1";
  auto rows = linux_impl::ParseArpTable(text);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], (Neighbor{ip::make_address_v4("192.168.1.1"), {0x00, 0x1b, 0x82, 0x0a, 0x0b, 0x0c}}));
  EXPECT_EQ(rows[1].mac, (std::vector<uint8_t>{0x00, 0x1d, 0x9a, 0x01, 0x02, 0x03}));
  EXPECT_EQ(rows[2].mac.size(), 8u);  // long addresses keep their first 8 bytes
  EXPECT_EQ(rows[3].addr, ip::make_address_v4("10.0.0.3"));
  EXPECT_TRUE(linux_impl::ParseArpTable("").empty());
}

TEST(NeighborTable, HardwareAddresses) {
  EXPECT_EQ(linux_impl::ParseHardwareAddress("0a"), (std::vector<uint8_t>{0x0a}));
  for (std::string_view bad : {"", "0", "0a:", ":0a", "0a::0b", "0a:0b:c", "0g:00", "0a-0b", "0a:0b "})
    EXPECT_FALSE(linux_impl::ParseHardwareAddress(bad)) << bad;
}

TEST(RouteSource, LoopbackLeavesFromLoopback) {
  auto src = RouteSource(ip::make_address("127.0.0.1"));
  ASSERT_TRUE(src) << src.error().Text();
  EXPECT_EQ(src->to_string(), "127.0.0.1");
  // The IPv4-mapped form has to be unwrapped, so that the answer is a plain IPv4 address.
  auto mapped = RouteSource(ip::make_address("::ffff:127.0.0.1"));
  if (mapped) {  // a machine without IPv6 cannot ask at all
    EXPECT_TRUE(mapped->is_v4());
  }
}

}  // namespace
}  // namespace zm::platform
