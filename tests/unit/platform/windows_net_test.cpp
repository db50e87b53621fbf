// The Windows side of serial ports and networks, run in Wine: rows of the
// IP helper's tables made by hand go through the same mapping the system's
// rows do, and the real calls answer with what Wine has.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstring>
#include <deque>
#include <fstream>
#include <list>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/serial_port.hpp>
#include <gtest/gtest.h>

#include "core/path_text.hpp"
#include "discovery/networks.hpp"
#include "lan/addresses.hpp"
#include "platform/adapters.hpp"
#include "platform/network.hpp"
#include "platform/serial_port.hpp"
#include "platform/serial_ports.hpp"
#include "platform/sockets.hpp"
#include "platform/windows/ip_helper.hpp"
#include "platform/windows/serial_ports.hpp"
#include "platform/windows/wide.hpp"
#include "support/temp_dir.hpp"

namespace zm::platform {
namespace {

namespace ip = boost::asio::ip;

// Adapter rows as GetAdaptersAddresses links them, with the storage they point into.
class AdapterRows {
 public:
  // Describes one adapter in plain values; the defaults give a wired adapter that is up, with no
  // addresses or gateways.
  struct Spec {
    std::wstring name;
    IFTYPE type = IF_TYPE_ETHERNET_CSMACD;
    IF_OPER_STATUS oper = IfOperStatusUp;
    std::vector<std::pair<std::string, int>> addresses;  // text and prefix length
    std::vector<std::string> gateways;
  };

  // Appends a row and links it behind the previous one. The row and everything it points to live
  // in this object's containers, so the returned reference and the pointers last only as long as
  // the AdapterRows does.
  IP_ADAPTER_ADDRESSES& Add(const Spec& s) {
    auto& row = rows_.emplace_back();
    // The row is already in the list here, so the first gets index 11, the second 12 and so on.
    row.IfIndex = static_cast<IF_INDEX>(rows_.size() + 10);
    // The row keeps a bare pointer to the text, so it must point into the stored copy and not into
    // the caller's Spec, which may be a temporary.
    row.FriendlyName = names_.emplace_back(s.name).data();
    row.IfType = s.type;
    row.OperStatus = s.oper;
    row.PhysicalAddressLength = 6;
    for (int i = 0; i < 6; ++i) row.PhysicalAddress[i] = static_cast<BYTE>(0xa0 + i);
    // Points at the link to fill next: first the row's head pointer, then each new entry's Next.
    // The chain thus keeps the Spec's order without a special case for the first entry, and the
    // last Next stays null from value initialization.
    IP_ADAPTER_UNICAST_ADDRESS** next = &row.FirstUnicastAddress;
    for (const auto& [text, bits] : s.addresses) {
      auto& u = unicast_.emplace_back();
      u.Address = socketAddress(text);
      u.OnLinkPrefixLength = static_cast<UINT8>(bits);
      *next = &u;
      next = &u.Next;
    }
    // Gateways are chained the same way; with none given the head pointer stays null.
    IP_ADAPTER_GATEWAY_ADDRESS_LH** gnext = &row.FirstGatewayAddress;
    for (const auto& text : s.gateways) {
      auto& g = gateways_.emplace_back();
      g.Address = socketAddress(text);
      *gnext = &g;
      gnext = &g.Next;
    }
    // The new row is the last element, so the one two steps before the end is its predecessor. The
    // first row has none.
    if (rows_.size() > 1) std::prev(rows_.end(), 2)->Next = &row;
    return row;
  }

  // Follows the Next pointers instead of iterating the container, so the rows are reached as they
  // would be in the system's own linked answer.
  std::vector<Adapter> Read() const {
    std::vector<Adapter> out;
    // front() on an empty list is undefined, hence the null start, which gives an empty result.
    for (const auto* r = rows_.empty() ? nullptr : &rows_.front(); r; r = r->Next)
      out.push_back(windows_impl::AdapterFromRow(*r));
    return out;
  }

 private:
  // Parses the text and stores the address in sockets_, returning a pointer to it with the length
  // of its family's structure. Text that is not an IP address makes make_address throw.
  SOCKET_ADDRESS socketAddress(const std::string& text) {
    auto a = ip::make_address(text);
    // sockaddr_storage is large and aligned enough for either family, and it starts zeroed, so the
    // port and the IPv6 scope id are 0.
    auto& s = sockets_.emplace_back();
    if (a.is_v4()) {
      auto* in = reinterpret_cast<sockaddr_in*>(&s);
      in->sin_family = AF_INET;
      auto b = a.to_v4().to_bytes();
      // to_bytes gives network order, which is what sin_addr holds, so the bytes are copied
      // without swapping.
      std::memcpy(&in->sin_addr, b.data(), 4);
      return {reinterpret_cast<sockaddr*>(&s), sizeof(sockaddr_in)};
    }
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&s);
    in6->sin6_family = AF_INET6;
    auto b = a.to_v6().to_bytes();
    std::memcpy(&in6->sin6_addr, b.data(), 16);
    return {reinterpret_cast<sockaddr*>(&s), sizeof(sockaddr_in6)};
  }

  // Stable addresses: rows point at each other and into these.
  std::list<IP_ADAPTER_ADDRESSES> rows_;
  // A deque keeps references to its elements valid when it grows at the end. A vector would move
  // them and leave the rows' pointers dangling.
  std::deque<std::wstring> names_;
  std::deque<IP_ADAPTER_UNICAST_ADDRESS> unicast_;
  std::deque<IP_ADAPTER_GATEWAY_ADDRESS_LH> gateways_;
  std::deque<sockaddr_storage> sockets_;
};

TEST(WindowsAdapters, RowsToAdapters) {
  struct Case {
    const char* what;
    AdapterRows::Spec row;
    bool up, loopback, pointToPoint, gateway;
    Adapter::Kind kind;
  } cases[] = {
      {"wired, Cyrillic name, IPv4 gateway",
       {L"Подключение по локальной сети 2", IF_TYPE_ETHERNET_CSMACD, IfOperStatusUp, {{"192.168.1.37", 24}}, {"192.168.1.1"}},
       true, false, false, true, Adapter::Kind::Ethernet},
      {"Wi-Fi without a gateway",
       {L"Беспроводная сеть", IF_TYPE_IEEE80211, IfOperStatusUp, {{"10.0.0.5", 8}}, {}},
       true, false, false, false, Adapter::Kind::WiFi},
      {"only an IPv6 gateway", {L"Ethernet", IF_TYPE_ETHERNET_CSMACD, IfOperStatusUp, {{"fd00::2", 64}}, {"fe80::1"}},
       true, false, false, false, Adapter::Kind::Ethernet},
      {"loopback", {L"Loopback Pseudo-Interface 1", IF_TYPE_SOFTWARE_LOOPBACK, IfOperStatusUp, {{"127.0.0.1", 8}}, {}},
       true, true, false, false, Adapter::Kind::Other},
      {"cable out", {L"Ethernet 2", IF_TYPE_ETHERNET_CSMACD, IfOperStatusDown, {{"169.254.3.4", 16}}, {}},
       false, false, false, false, Adapter::Kind::Ethernet},
      {"dial-up VPN", {L"Рабочий VPN", IF_TYPE_PPP, IfOperStatusUp, {{"10.8.0.6", 32}}, {"0.0.0.0"}},
       true, false, true, false, Adapter::Kind::Other},
      {"tunnel", {L"Teredo Tunneling Pseudo-Interface", IF_TYPE_TUNNEL, IfOperStatusUp, {{"2001::1", 32}}, {}},
       true, false, true, false, Adapter::Kind::Other},
      {"dormant", {L"Ethernet 3", IF_TYPE_ETHERNET_CSMACD, IfOperStatusDormant, {}, {"192.168.5.1"}},
       false, false, false, true, Adapter::Kind::Ethernet},
  };
  // Each case gets its own AdapterRows, so every adapter is the first row and has index 11.
  for (const auto& c : cases) {
    AdapterRows rows;
    rows.Add(c.row);
    auto ad = rows.Read().at(0);
    EXPECT_EQ(ad.name, windows_impl::Narrow(c.row.name)) << c.what;
    EXPECT_EQ(ad.up, c.up) << c.what;
    EXPECT_EQ(ad.loopback, c.loopback) << c.what;
    EXPECT_EQ(ad.pointToPoint, c.pointToPoint) << c.what;
    EXPECT_EQ(ad.gateway, c.gateway) << c.what;
    EXPECT_EQ(ad.kind, c.kind) << c.what;
    EXPECT_EQ(ad.index, 11) << c.what;
    // Stops the test on a differing count, because the loop below indexes both lists with the same
    // i.
    ASSERT_EQ(ad.addresses.size(), c.row.addresses.size()) << c.what;
    for (size_t i = 0; i < ad.addresses.size(); ++i) {
      EXPECT_EQ(ad.addresses[i].addr.to_string(), c.row.addresses[i].first) << c.what;
      EXPECT_EQ(ad.addresses[i].bits, c.row.addresses[i].second) << c.what;
    }
    EXPECT_EQ(ad.hardware, (std::vector<uint8_t>{0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5})) << c.what;
  }
  // The loop runs Narrow on the expected name as well, so a wrong conversion could cancel out
  // there. This compares it with a literal.
  EXPECT_EQ(windows_impl::Narrow(L"Беспроводная сеть"), "Беспроводная сеть");
}

// The rows as the LAN search and the station see them.
TEST(WindowsAdapters, SearchedNetworksAndStationAddresses) {
  // Five adapters that differ in kind, routes and purpose; the same list is then read by two
  // consumers with different rules.
  AdapterRows rows;
  rows.Add({L"vEthernet (WSL)", IF_TYPE_ETHERNET_CSMACD, IfOperStatusUp, {{"172.24.16.1", 20}}, {}});
  rows.Add({L"Рабочий VPN", IF_TYPE_PPP, IfOperStatusUp, {{"10.8.0.6", 24}}, {"10.8.0.1"}});
  rows.Add({L"Беспроводная сеть", IF_TYPE_IEEE80211, IfOperStatusUp, {{"fe80::5", 64}, {"192.168.1.9", 24}},
            {"192.168.1.1"}});
  rows.Add({L"Ethernet", IF_TYPE_ETHERNET_CSMACD, IfOperStatusUp, {{"10.0.0.5", 16}}, {}});
  rows.Add({L"Loopback Pseudo-Interface 1", IF_TYPE_SOFTWARE_LOOPBACK, IfOperStatusUp, {{"127.0.0.1", 8}}, {}});
  auto adapters = rows.Read();

  // The address passed in belongs to the Ethernet row, and that network comes first although it
  // was added fourth. The WSL, VPN and loopback networks are left out.
  auto nets = discovery::chooseNetworks(adapters, ip::make_address("10.0.0.5"));
  ASSERT_EQ(nets.size(), 2u);
  EXPECT_EQ(nets[0].name, "Ethernet");
  // A /16 has 65536 addresses, so only the /24 around the adapter's own address is scanned, while
  // the full prefix is kept in whole.
  EXPECT_EQ(discovery::prefixText(nets[0].scan), "10.0.0.0/24");
  EXPECT_EQ(discovery::prefixText(*nets[0].whole), "10.0.0.0/16");
  EXPECT_EQ(nets[1].name, "Беспроводная сеть");
  // The IPv6 address listed first on this adapter is passed over for its IPv4 one.
  EXPECT_EQ(discovery::prefixText(nets[1].scan), "192.168.1.0/24");

  // Ranks: wireless with the route 3, wired without 1, the VPN with its
  // gateway 2, the virtual one 0.
  EXPECT_EQ(lan::LocalAddresses(adapters),
            (std::vector<std::string>{"192.168.1.9", "10.8.0.6", "10.0.0.5", "172.24.16.1"}));
}

// Bytes of GetIpNetTable's answer: a count, then 24-byte rows.
std::vector<uint8_t> netTable(uint32_t count, const std::vector<MIB_IPNETROW>& rows) {
  // The count is written separately from the rows, so a test can claim more rows than the buffer
  // holds.
  std::vector<uint8_t> out(4 + rows.size() * sizeof(MIB_IPNETROW));
  std::memcpy(out.data(), &count, 4);
  std::memcpy(out.data() + 4, rows.data(), rows.size() * sizeof(MIB_IPNETROW));
  return out;
}

// Makes a row whose hardware address counts up from first: 0x10 with length 6 reads as 10 to 15
// hex.
MIB_IPNETROW netRow(const char* addr, DWORD len, DWORD type, uint8_t first = 0x00) {
  MIB_IPNETROW r{};
  r.dwIndex = 4;
  r.dwPhysAddrLen = len;
  // All the row's bytes are filled whatever len says, so a row of length 0 can only be rejected by
  // its length, not for holding zeros.
  for (int i = 0; i < MAXLEN_PHYSADDR; ++i) r.bPhysAddr[i] = static_cast<BYTE>(first + i);
  auto b = ip::make_address_v4(addr).to_bytes();
  std::memcpy(&r.dwAddr, b.data(), 4);
  r.dwType = type;
  return r;
}

TEST(WindowsNeighbors, ResolvedRowsOnly) {
  // Wine lists an address still being resolved as a dynamic row of zeros.
  auto unresolved = netRow("192.168.1.9", 6, MIB_IPNET_TYPE_DYNAMIC);
  // Type and length remain those of a good row, leaving the zeros as the only sign that it is
  // unresolved.
  std::memset(unresolved.bPhysAddr, 0, sizeof unresolved.bPhysAddr);
  const auto table = netTable(7, {
                                     netRow("192.168.1.1", 6, MIB_IPNET_TYPE_DYNAMIC, 0x10),
                                     netRow("192.168.1.2", 6, MIB_IPNET_TYPE_INVALID),
                                     netRow("192.168.1.3", 0, MIB_IPNET_TYPE_DYNAMIC),
                                     netRow("224.0.0.22", 0, MIB_IPNET_TYPE_STATIC),
                                     netRow("192.168.1.4", 6, MIB_IPNET_TYPE_OTHER),
                                     netRow("10.0.0.7", 8, MIB_IPNET_TYPE_STATIC, 0x20),
                                     unresolved,
                                 });
  auto rows = windows_impl::NeighborRows(table);
  // Left are the dynamic row and the static one with a length. The others fall out by type
  // (invalid, other), by zero length, or by an all-zero address.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (Neighbor{ip::make_address_v4("192.168.1.1"), {0x10, 0x11, 0x12, 0x13, 0x14, 0x15}}));
  EXPECT_EQ(rows[1].addr, ip::make_address_v4("10.0.0.7"));
  EXPECT_EQ(rows[1].mac.size(), 8u);

  // A count larger than the answer holds stops at its end; a row cut short is not read.
  auto cut = netTable(3, {netRow("192.168.1.1", 6, MIB_IPNET_TYPE_DYNAMIC), netRow("192.168.1.5", 6, 3)});
  // The two rows end at bytes 28 and 52; with 51 bytes left the second lacks its last byte, and
  // the third promised by the count is not there at all.
  cut.resize(cut.size() - 1);
  EXPECT_EQ(windows_impl::NeighborRows(cut).size(), 1u);
  // An empty buffer has not even a count to read, and gives no rows.
  EXPECT_TRUE(windows_impl::NeighborRows({}).empty());
  // A hardware length beyond the row keeps the row's 8 bytes.
  EXPECT_EQ(windows_impl::NeighborRows(netTable(1, {netRow("192.168.1.6", 20, 3)})).at(0).mac.size(), 8u);
}

// What Wine has: its loopback adapter, a readable ARP table, and a route
// source from the UDP socket, since its routing table cannot be asked.
TEST(WindowsNetworks, SystemCalls) {
  auto adapters = Adapters();
  ASSERT_TRUE(adapters) << adapters.error().Text();
  auto lo = std::find_if(adapters->begin(), adapters->end(), [](const Adapter& a) { return a.loopback; });
  ASSERT_NE(lo, adapters->end());
  EXPECT_TRUE(lo->up);
  EXPECT_TRUE(std::any_of(lo->addresses.begin(), lo->addresses.end(),
                          [](const Prefix& p) { return p.addr == ip::make_address("127.0.0.1") && p.bits == 8; }));
  // Only success is checked, since the entries depend on the machine.
  EXPECT_TRUE(NeighborTable().has_value());
  auto src = RouteSource(ip::make_address("127.0.0.1"));
  ASSERT_TRUE(src) << src.error().Text();
  EXPECT_EQ(src->to_string(), "127.0.0.1");
  // An IPv4-mapped IPv6 target must be answered with a plain IPv4 source.
  auto mapped = RouteSource(ip::make_address("::ffff:127.0.0.1"));
  ASSERT_TRUE(mapped) << mapped.error().Text();
  EXPECT_EQ(mapped->to_string(), "127.0.0.1");
}

// Wine and systems before Windows 10 1703 cannot tell, and say nothing;
// where the system can, never more than was sent.
TEST(WindowsNetworks, AcknowledgedBytes) {
  boost::asio::io_context io;
  // Port 0 lets the system choose a free port, which local_endpoint then reports to the client.
  ip::tcp::acceptor acceptor(io, {ip::make_address("127.0.0.1"), 0});
  ip::tcp::socket client(io), server(io);
  // Connecting before accept works on one thread because the listening socket's queue completes
  // the connection.
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);
  boost::asio::write(client, boost::asio::buffer(std::string(1000, 'x')));
  std::string got(1000, '\0');
  // Once all 1000 bytes are read here, they have certainly reached the peer before the count is
  // asked for.
  boost::asio::read(server, boost::asio::buffer(got));
  auto acked = AcknowledgedBytes(static_cast<std::intptr_t>(client.native_handle()));
  ASSERT_TRUE(acked) << acked.error().Text();
  // Two layers: the call itself must succeed, but the value inside may be empty where the system
  // cannot tell.
  if (*acked) {
    EXPECT_LE(**acked, 1000u);
  }
}

// A registry key of the test's own in place of SERIALCOMM.
class PortKey : public ::testing::Test {
 protected:
  static constexpr const wchar_t* kKey = L"Software\\Зенвир Мостин тест\\SERIALCOMM";
  // Deletes what an interrupted run may have left, so that old values do not mix with this test's.
  // Usually there is nothing, so the result is not checked.
  void SetUp() override {
    ::RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Зенвир Мостин тест");
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key_, nullptr),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    // TearDown also runs when SetUp fails, and then key_ may still be null.
    if (key_) ::RegCloseKey(key_);
    ::RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Зенвир Мостин тест");
  }
  // Stores a string value, with or without its terminating null, as the registry accepts both.
  void Text(const wchar_t* name, std::wstring_view value, bool withNull = true) {
    // The size is in bytes, not characters: COM10 without its null is 10 bytes, with it 12.
    auto bytes = static_cast<DWORD>((value.size() + (withNull ? 1 : 0)) * sizeof(wchar_t));
    std::wstring v(value);
    ASSERT_EQ(::RegSetValueExW(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()), bytes), ERROR_SUCCESS);
  }
  HKEY key_ = nullptr;
};

TEST_F(PortKey, NamesFromTheRegistry) {
  Text(L"\\Device\\Serial0", L"COM1");
  Text(L"\\Device\\ProlificSerial0", L"COM10", false);  // stored without its null
  Text(L"\\Device\\Empty", L"");
  Text(L"\\Device\\Длинное имя устройства с пробелами", L"COM3");
  // A value that is not a string must be skipped rather than read as a name.
  DWORD number = 4;
  ASSERT_EQ(::RegSetValueExW(key_, L"\\Device\\Number", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4),
            ERROR_SUCCESS);
  auto ports = windows_impl::ReadPortNames(HKEY_CURRENT_USER, kKey);
  ASSERT_TRUE(ports) << ports.error().Text();
  // Sorted as text, which puts COM10 before COM3.
  std::sort(ports->begin(), ports->end());
  EXPECT_EQ(*ports, (std::vector<std::string>{"COM1", "COM10", "COM3"}));

  // A key that does not exist means no ports, not a failure.
  auto none = windows_impl::ReadPortNames(HKEY_CURRENT_USER, L"Software\\Зенвир Мостин тест\\нет такого");
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->empty());
  // Wine's own map lists its COM1.
  auto system = SystemSerialPorts();
  ASSERT_TRUE(system) << system.error().Text();
}

TEST(WindowsSerialPorts, OpenFailures) {
  struct Case {
    DWORD code;
    SerialOpenFailure want;
  } cases[] = {
      {ERROR_ACCESS_DENIED, SerialOpenFailure::Busy},     {ERROR_SHARING_VIOLATION, SerialOpenFailure::Busy},
      {ERROR_FILE_NOT_FOUND, SerialOpenFailure::Missing}, {ERROR_PATH_NOT_FOUND, SerialOpenFailure::Missing},
      {ERROR_INVALID_HANDLE, SerialOpenFailure::Missing}, {ERROR_GEN_FAILURE, SerialOpenFailure::Other},
  };
  // An invalid handle counts as Missing along with the not-found codes; both access denied and a
  // sharing violation mean Busy.
  for (const auto& c : cases)
    EXPECT_EQ(ClassifySerialOpenError({static_cast<int>(c.code), boost::system::system_category()}), c.want) << c.code;
  EXPECT_EQ(ClassifySerialOpenError(boost::asio::error::operation_aborted), SerialOpenFailure::Other);

  boost::asio::io_context io;
  boost::asio::serial_port port(io);
  // The port object is shared by both attempts, so each must leave it closed after failing.
  auto missing = OpenSerialPort(port, "COM219");
  EXPECT_EQ(ClassifySerialOpenError(missing), SerialOpenFailure::Missing) << missing.message();
  EXPECT_FALSE(port.is_open());
  // A file is not a serial port.
  testing::TempDir tmp;
  const auto file = tmp.Path() / UTF8Path("не порт.txt");
  // The temporary stream closes at the end of this statement, so the test itself does not hold the
  // file when it is opened as a port.
  std::ofstream(file) << "x";
  auto notPort = OpenSerialPort(port, PathUTF8(file));
  EXPECT_EQ(ClassifySerialOpenError(notPort), SerialOpenFailure::Missing) << notPort.message();
  EXPECT_FALSE(port.is_open());
}

}  // namespace
}  // namespace zm::platform
