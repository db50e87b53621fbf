// The scanner against devices on loopback addresses: printers behind
// Debian's snmpd and the printer simulator, scales of the simulator, and
// fakes where a situation cannot be made there (a proxy, a VPN route).
#include <unistd.h>

#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "discovery/scanner.hpp"
#include "discovery/snmp.hpp"
#include "net/dial.hpp"
#include "printer-sink/sink.hpp"
#include "scale-sim/server.hpp"
#include "scale-sim/sim.hpp"
#include "support/coro.hpp"
#include "support/snmp_agent.hpp"

namespace zm::discovery {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;
using tools::PrinterSink;

// The first three bytes are the maker's prefix, from which the scanner can name a maker when the
// device gives no usable answer. kOther points to none of these makers.
const std::vector<uint8_t> kTSC = {0x00, 0x1B, 0x82, 0, 0, 3};
const std::vector<uint8_t> kGodex = {0x00, 0x1D, 0x9A, 0, 0, 4};
const std::vector<uint8_t> kZebra = {0x00, 0x07, 0x4D, 0, 0, 5};
const std::vector<uint8_t> kOther = {0x02, 0x00, 0x00, 0, 0, 6};

std::vector<std::string> hosts(const std::vector<Device>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d.Host + ":" + std::to_string(d.Port));
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Host and port together make the key, since one host can carry several devices, as the scales at
// addr(3) do.
std::optional<Device> at(const Result& r, const std::string& host, int port) {
  for (const auto& d : r.Devices)
    if (d.Host == host && d.Port == port) return d;
  return std::nullopt;
}

// Binding to port 0 makes the system pick a free port. The socket closes on return, which leaves
// the port to the SNMP agent started next, or to nobody where a test wants silence.
int freeUDPPort(const std::string& host) {
  asio::io_context ioc;
  udp::socket s(ioc, udp::endpoint(asio::ip::make_address(host), 0));
  return s.local_endpoint().port();
}

class LoopbackScan : public ::testing::Test {
 protected:
  LoopbackScan() {
    // A /28 of its own per process: parallel runs never meet.
    int pid = ::getpid();
    // Pid 4321 gives 20 + 121 = 141 and 21, so the subnet is "127.141.21."; the same subnet comes
    // back only for pids that differ by a multiple of 50000.
    subnet_ = "127." + std::to_string(20 + pid % 200) + "." + std::to_string(pid / 200 % 250) + ".";
    s.Logger = std::make_shared<Logger>([this](std::string_view line) {
      std::lock_guard lk(mu_);
      log_.emplace_back(line);
    });
    // The one network is addr(0)/28 with addr(1) as the adapter's own address. Of its 16 addresses
    // the network, the broadcast and the own one drop out, which leaves the 13 that the tests
    // count on.
    s.networks = [this]() -> zm::Result<std::vector<scanNetwork>> {
      return std::vector<scanNetwork>{
          {"lo-test", ip::make_address_v4(addr(1)), ip::network_v4(ip::make_address_v4(addr(0)), 28), std::nullopt}};
    };
    s.neighbors = [this](ip::network_v4 p) -> std::optional<std::vector<neighbor>> {
      // No value means that the table could not be read, which differs from an empty table: the
      // scanner then tries every address instead of the listed ones.
      if (!tableRead) return std::nullopt;
      std::vector<neighbor> rows;
      for (const auto& [a, mac] : macs)
        if (contains(p, ip::make_address_v4(a))) rows.push_back({ip::make_address_v4(a), mac});
      return rows;
    };
    // Answering with the adapter's own address means a direct route; a different address makes the
    // scan count as intercepted.
    s.route = [this](ip::address) -> zm::Result<ip::address> { return ip::make_address(addr(1)); };
    // Short pauses and waits keep the tests quick. connectWait must also differ from the 400 ms by
    // which failingDial knows the interception test.
    s.sendPause = 1ms;
    s.sweepWait = 600ms;
    s.connectWait = 500ms;
    s.answerWait = 500ms;
  }

  std::string addr(int host) const { return subnet_ + std::to_string(host); }

  // Runs one scan to its end on a fresh io_context. The settings in s carry over from run to run,
  // and updates_ collects the intermediate results of all runs in a test.
  Result run(const Kind& kind, std::vector<Known> known = {}, ScopePtr ctx = Scope::Make()) {
    asio::io_context ioc;
    auto update = [this](Result r) {
      std::lock_guard lk(mu_);
      updates_.push_back(std::move(r));
    };
    return testing::RunCoro(ioc, s.Run(ctx, kind, std::move(known), update));
  }

  std::vector<std::string> log() {
    std::lock_guard lk(mu_);
    return log_;
  }

  Scanner s;
  // False makes the neighbour table unreadable.
  bool tableRead = true;
  // The neighbour table, from address text to MAC; an address left out is unknown to the scanner
  // while the table can be read.
  std::map<std::string, std::vector<uint8_t>> macs;
  // Guards log_ and updates_, which the scanner's callbacks fill.
  std::mutex mu_;
  std::vector<std::string> log_;
  std::vector<Result> updates_;

 private:
  std::string subnet_;
};

TEST_F(LoopbackScan, TellsLabelPrintersApartFromEverythingElse) {
  if (!testing::SnmpAgent::Installed()) GTEST_SKIP() << "snmpd is not installed (scripts/setup.sh installs it)";
  // The first sink takes any free port and the others bind the same number on their own addresses,
  // because the scanner looks for printers on a single port.
  PrinterSink zebra(0, addr(2));
  const int port = zebra.Port();
  s.PrinterPort = port;
  s.SNMPPort = freeUDPPort(addr(2));
  testing::SnmpAgent zebraAgent(addr(2), s.SNMPPort,
                                {"Zebra Technologies ZTC ZD421-203dpi ZPL", "1.3.6.1.4.1.10642.1.1", testing::kPrinterType,
                                 "Zebra ZD421-203dpi ZPL Version V84.20"});
  PrinterSink tsc(port, addr(3)), godex(port, addr(4)), zebraByMAC(port, addr(5)), router(port, addr(6)),
      known(port, addr(7)), queue(port, addr(8)), stalled(port, addr(9)), noMaker(port, addr(11));
  tsc.SetAnswer("~!T", "ALPHA-3R\r\n");
  // This answer names no model, so the MAC address has to decide. noMaker is the reverse case: a
  // model is given, but the MAC names no maker.
  zebraByMAC.SetAnswer("~HI", "garbage\r\n");
  noMaker.SetAnswer("~!T", "TE210\r\n");
  stalled.SetMode(PrinterSink::Mode::Stall);
  // Answers SNMP but does not call itself a printer, so its open port ends up among the silent
  // ones.
  testing::SnmpAgent routerAgent(addr(6), s.SNMPPort, {"Linux router 5.10"});
  // addr(10) has a row but nothing listening, and must appear neither as a device nor as silent.
  macs = {{addr(2), kOther}, {addr(3), kTSC},   {addr(4), kGodex},  {addr(5), kZebra},  {addr(6), kOther},
          {addr(7), kOther}, {addr(8), kOther}, {addr(9), kOther}, {addr(10), kOther}, {addr(11), kOther}};

  // The second known device is a Windows queue without a port, so it is expected back with port 0.
  Result r = run(KindPrinters, {{addr(7), port, "Склад", false}, {addr(8), 0, "ZDesigner GK420d", true}});

  EXPECT_TRUE(r.Complete);
  EXPECT_FALSE(r.Intercepted);
  ASSERT_EQ(r.Networks.size(), 1u);
  EXPECT_EQ(r.Networks[0].Range, addr(0) + "/28");
  const std::string p = ":" + std::to_string(port);
  EXPECT_EQ(hosts(r.Devices), sorted({addr(2) + p, addr(3) + p, addr(4) + p, addr(5) + p, addr(7) + p, addr(8) + ":0", addr(11) + p}));
  // The model is reported without the "Version V84.20" tail.
  EXPECT_EQ(*at(r, addr(2), port), (Device{.Host = addr(2), .Port = port, .Model = "Zebra ZD421-203dpi ZPL",
                                           .Detail = "ответил по SNMP", .Label = true}));
  // The line end is cut from "ALPHA-3R\r\n" and the maker is added from the MAC address. The TE210
  // below has no maker's MAC, so its model stays bare and the language is unset.
  EXPECT_EQ(*at(r, addr(3), port), (Device{.Host = addr(3), .Port = port, .Model = "TSC ALPHA-3R",
                                           .Detail = "ответил на запрос модели", .Label = true, .Language = "tspl"}));
  EXPECT_EQ(*at(r, addr(4), port), (Device{.Host = addr(4), .Port = port, .Model = "Godex, принтер этикеток",
                                           .Detail = "определён по MAC-адресу", .Label = true, .Language = "ezpl"}));
  EXPECT_EQ(*at(r, addr(5), port), (Device{.Host = addr(5), .Port = port, .Model = "Zebra, принтер этикеток",
                                           .Detail = "определён по MAC-адресу", .Label = true, .Language = "zpl"}));
  EXPECT_EQ(*at(r, addr(11), port), (Device{.Host = addr(11), .Port = port, .Model = "TE210",
                                            .Detail = "ответил на запрос модели", .Label = true}));
  EXPECT_EQ(*at(r, addr(7), port), (Device{.Host = addr(7), .Port = port, .Model = "Склад", .Known = true}));
  EXPECT_EQ(*at(r, addr(8), 0), (Device{.Host = addr(8), .Port = 0, .Model = "ZDesigner GK420d", .Windows = true}));
  std::vector<std::string> silent = r.Silent;
  std::sort(silent.begin(), silent.end());
  EXPECT_EQ(silent, (std::vector<std::string>{addr(6), addr(9)}));

  // Known devices are not probed; the Godex (no query) and the device that
  // told SNMP it is a router were never sent a query that could print.
  EXPECT_EQ(known.Connections(), 0u);
  EXPECT_EQ(queue.Connections(), 0u);
  EXPECT_TRUE(godex.Jobs().empty());
  EXPECT_TRUE(router.Jobs().empty());
  EXPECT_TRUE(tsc.Jobs().empty());

  // The page saw the result grow; the last copy is the final one.
  ASSERT_FALSE(updates_.empty());
  EXPECT_TRUE(updates_.front().Devices.empty());
  EXPECT_EQ(updates_.back().Devices, r.Devices);
  EXPECT_TRUE(updates_.back().Complete);
  auto lines = log();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l == "поиск в сети: " + addr(3) + ", запрос модели, ответ \"ALPHA-3R\\r\\n\"";
  }));
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l == "поиск в сети: " + addr(0) + "/28, адресов 13, порты [" + std::to_string(s.SNMPPort) + " " + std::to_string(port) + "]";
  }));
  EXPECT_TRUE(lines.back().starts_with("поиск в сети: готово за ")) << lines.back();
  EXPECT_TRUE(lines.back().ends_with(" мс, сетей 1, устройств 7, адресов с открытым портом без ответа 2, проверено всё: true"))
      << lines.back();
}

TEST_F(LoopbackScan, FindsScalesByTheirProtocols) {
  // Starts a simulated scale and returns it with the port it really got, as port 0 asks for a free
  // one. The caller has to keep the pointer, or the server is destroyed.
  auto serve = [](const std::string& protocol, const std::string& host, int port) {
    auto server = std::make_unique<scalesim::Server>(scalesim::Scale::Make(protocol));
    int p = server->ListenTCP(host, port);
    server->Start();
    return std::pair{std::move(server), p};
  };
  auto [cas, casPort] = serve("cas-cl5000", addr(2), 0);
  s.CASPort = casPort;
  // Speaks the older protocol on the same port number as the CL5000, so the two are told apart by
  // their answers and not by the port.
  auto [casCL, p1] = serve("cas-cl", addr(3), casPort);
  auto [mertech, mertechPort] = serve("mertech-m-er", addr(3), 0);
  s.MertechPort = mertechPort;
  auto [pos2Beside, pos2Port] = serve("pos2", addr(3), 0);
  s.POS2Port = pos2Port;
  auto [massaK, massaKPort] = serve("massa-k-1c", addr(4), 0);
  s.MassaKPort = massaKPort;
  // A working scale on a host whose printer port is open too. It is missing from the expected list
  // below: such a host is treated as a printer.
  auto [printerCAS, p2] = serve("cas-cl5000", addr(5), casPort);
  PrinterSink printer(0, addr(5));
  s.PrinterPort = printer.Port();
  auto [pos2, p3] = serve("pos2", addr(6), pos2Port);
  auto [knownCAS, p4] = serve("cas-cl5000", addr(7), casPort);
  for (int h = 2; h <= 7; ++h) macs[addr(h)] = kOther;

  Result r = run(KindScales, {{addr(7), casPort, "Весы в цеху", false}});

  EXPECT_TRUE(r.Complete);
  // POS2 is listed for addr(6), where it stands alone, but not for addr(3), where the MERTECH
  // protocol has already answered.
  EXPECT_EQ(hosts(r.Devices),
            sorted({addr(2) + ":" + std::to_string(casPort), addr(3) + ":" + std::to_string(casPort),
                    addr(3) + ":" + std::to_string(mertechPort), addr(4) + ":" + std::to_string(massaKPort),
                    addr(6) + ":" + std::to_string(pos2Port), addr(7) + ":" + std::to_string(casPort)}));
  auto casFound = *at(r, addr(2), casPort);
  EXPECT_EQ(casFound.Driver, "cas-cl5000");
  EXPECT_EQ(casFound.Model, "CAS CL5000");
  EXPECT_FALSE(casFound.Detail.empty());
  EXPECT_EQ(at(r, addr(3), casPort)->Driver, "cas-cl");
  EXPECT_EQ(at(r, addr(3), mertechPort)->Driver, "mertech-m-er");
  EXPECT_EQ(at(r, addr(4), massaKPort)->Driver, "massa-k-1c");
  EXPECT_EQ(at(r, addr(6), pos2Port)->Driver, "mertech-m-er-725");
  EXPECT_TRUE(at(r, addr(7), casPort)->Known);
  EXPECT_EQ(knownCAS->Connections(), 0);
  // With the MERTECH answered, the POS2 port beside it was only tested open.
  EXPECT_EQ(pos2Beside->Connections(), 1);
}

// A dial that sends every connection to one listener, as a proxy that
// answers for every address does.
asio::awaitable<zm::Result<tcp::socket>> toProxy(std::string proxy, int port, ScopePtr ctx, Duration limit) {
  return net::Dial(std::move(proxy), port, limit, std::move(ctx));
}

TEST_F(LoopbackScan, HidesFindingsBehindAProxyOrAForeignRoute) {
  PrinterSink device(0, addr(2)), proxy(0, addr(14));
  s.PrinterPort = device.Port();
  s.SNMPPort = freeUDPPort(addr(2));
  device.SetAnswer("~!T", "TE210\r\n");
  macs = {{addr(2), kOther}};
  // Drops the requested host and port, so that even an address where nothing lives seems to accept
  // connections.
  s.dial = [proxy = addr(14), port = proxy.Port()](ScopePtr ctx, std::string, int, Duration limit) {
    return toProxy(proxy, port, std::move(ctx), limit);
  };
  // The interception has to be noticed both when the addresses come from the neighbour table and
  // when the whole range is tried.
  for (bool table : {true, false}) {
    tableRead = table;
    Result r = run(KindPrinters);
    EXPECT_TRUE(r.Intercepted) << table;
    EXPECT_TRUE(r.Devices.empty()) << table;
    EXPECT_EQ(r.Networks.size(), 1u);
    EXPECT_TRUE(r.Complete);
  }
  EXPECT_EQ(device.Connections(), 0u);

  // With the real dial restored, the foreign route alone is left to explain the second
  // interception.
  s.dial = dialTCP;
  tableRead = true;
  s.route = [](ip::address) -> zm::Result<ip::address> { return ip::make_address("10.8.0.2"); };
  Result r = run(KindScales);
  EXPECT_TRUE(r.Intercepted);
  EXPECT_TRUE(r.Devices.empty());
  EXPECT_EQ(r.Networks.size(), 1u);
  auto lines = log();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "поиск в сети: " + addr(0) + "/28, маршрут идёт через 10.8.0.2, а адрес адаптера " + addr(1)),
            lines.end());
}

struct DialLog {
  std::mutex mu;
  std::map<std::string, int> attempts;  // host → connects of the examination
};

asio::awaitable<zm::Result<tcp::socket>> failingDial(std::shared_ptr<DialLog> dials, std::string refusing, std::string host,
                                                     int port, Duration limit) {
  // The interception test connects with a limit of 400 ms, and that is how its attempts are kept
  // out of the count.
  if (limit != std::chrono::milliseconds(400)) {  // not the interception test
    std::lock_guard lk(dials->mu);
    ++dials->attempts[host];
  }
  // A refusal shows that the host is up and the port closed, while a timeout leaves both open. The
  // test below rests on this difference.
  co_return Fail(net::IOError("dial", net::JoinHostPort(host, port),
                              host == refusing ? asio::error::connection_refused : asio::error::timed_out));
}

TEST_F(LoopbackScan, LiveAddressesGetASecondTryUnlessRefused) {
  s.SNMPPort = freeUDPPort(addr(2));
  macs = {{addr(2), kOther}, {addr(3), kOther}};
  for (bool table : {true, false}) {
    tableRead = table;
    // A new log for each pass, so that the counts do not add up.
    auto dials = std::make_shared<DialLog>();
    s.dial = [dials, refusing = addr(3)](ScopePtr, std::string host, int port, Duration limit) {
      return failingDial(dials, refusing, host, port, limit);
    };
    Result r = run(KindPrinters);
    EXPECT_TRUE(r.Devices.empty());
    if (table) {
      // The table says that both hosts are alive. The one that timed out is tried again, the one
      // that refused is not, and addresses outside the table are not tried.
      EXPECT_EQ(dials->attempts, (std::map<std::string, int>{{addr(2), 2}, {addr(3), 1}}));
    } else {
      EXPECT_EQ(dials->attempts.size(), 13u);  // every address, once
      EXPECT_EQ(dials->attempts[addr(2)], 1);
    }
  }
}

TEST_F(LoopbackScan, EndsAtItsBoundOrWhenStopped) {
  PrinterSink stalled(0, addr(2)), answering(0, addr(3));
  stalled.SetMode(PrinterSink::Mode::Stall);
  s.PrinterPort = stalled.Port();
  PrinterSink third(s.PrinterPort, addr(4));
  third.SetAnswer("~!T", "TE210\r\n");
  s.SNMPPort = freeUDPPort(addr(2));
  // Far longer than the run's limit, so the stalled printer cannot end the wait by itself; only
  // the limit or the cancel can.
  s.answerWait = 30s;
  macs = {{addr(2), kOther}, {addr(4), kOther}};
  s.runLimit = 1500ms;
  auto started = std::chrono::steady_clock::now();
  Result bounded = run(KindPrinters);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(bounded.Complete);
  EXPECT_LT(took, 4s);
  // What was found before the end stays.
  EXPECT_TRUE(at(bounded, addr(4), s.PrinterPort).has_value());

  // Now the limit is too long to explain an end within 4 s, so the cancel from the other thread
  // must be the cause.
  s.runLimit = 25s;
  auto ctx = Scope::Make();
  std::thread stopper([ctx] {
    std::this_thread::sleep_for(1500ms);
    ctx->Cancel();
  });
  started = std::chrono::steady_clock::now();
  Result stopped = run(KindPrinters, {}, ctx);
  took = std::chrono::steady_clock::now() - started;
  stopper.join();
  EXPECT_FALSE(stopped.Complete);
  EXPECT_LT(took, 4s);
}

TEST_F(LoopbackScan, NoNetworkToSearch) {
  // Adapters that cannot be read give an empty but complete result; the reason is only in the log,
  // ahead of the usual summary line.
  s.networks = []() -> zm::Result<std::vector<scanNetwork>> { return Fail("getifaddrs: отказано"); };
  Result r = run(KindPrinters);
  EXPECT_TRUE(r.Complete);
  EXPECT_TRUE(r.Networks.empty());
  EXPECT_EQ(json::Write(ToJSON(r)), R"({"networks":[],"devices":[],"silent":[],"intercepted":false,"complete":true})");
  auto lines = log();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "поиск в сети: адаптеры не прочитаны: getifaddrs: отказано");
  EXPECT_TRUE(lines[1].ends_with("сетей 0, устройств 0, адресов с открытым портом без ответа 0, проверено всё: true"));
}

// An SNMP responder of the test's making: it answers with what `answers`
// makes of each request, from its own address or from another one.
class FakeAgent {
 public:
  using Answers = std::function<std::vector<Bytes>(uint32_t requestID)>;
  // Listens on host. When from is another address, the replies leave through a second socket bound
  // there, so the asker sees a stranger's address.
  FakeAgent(const std::string& host, int port, const std::string& from, Answers answers)
      : sock_(ioc_, udp::endpoint(ip::make_address(host), static_cast<unsigned short>(port))),
        from_(ioc_, udp::endpoint(ip::make_address(from), 0)),
        other_(host != from),
        answers_(std::move(answers)) {
    // The first receive is queued before the thread starts, otherwise run() would find no work and
    // return at once.
    receive();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // The thread is joined here, before the sockets and buffers that its handler uses are destroyed.
  ~FakeAgent() {
    ioc_.stop();
    thread_.join();
  }

 private:
  // Takes one datagram and queues the next receive only after replying, so buf_ and peer_ serve
  // one request at a time. An error ends the chain.
  void receive() {
    sock_.async_receive_from(asio::buffer(buf_), peer_, [this](boost::system::error_code ec, size_t n) {
      if (ec) return;
      // Our request: the id follows "02 <length>" at byte 15.
      if (n >= 18 && buf_[16] <= 4) {
        uint32_t id = 0;
        // The id is big-endian: the bytes 02 02 01 F4 have length 2 and give 0x01 << 8 | 0xF4 =
        // 500.
        for (size_t i = 0; i < buf_[16]; ++i) id = id << 8 | buf_[17 + i];
        // Send errors land in ec and are ignored; the overload without it would throw on the
        // agent's thread.
        for (const auto& a : answers_(id)) (other_ ? from_ : sock_).send_to(asio::buffer(a), peer_, 0, ec);
      }
      receive();
    });
  }
  // Declared ahead of the sockets because they are built on it and must be destroyed first.
  asio::io_context ioc_;
  udp::socket sock_, from_;
  bool other_;
  Answers answers_;
  std::array<uint8_t, 2048> buf_;
  udp::endpoint peer_;
  std::thread thread_;
};

// Encodes one BER element. Contents under 128 bytes have a single length byte; from 128 to 255 a
// 0x81 precedes it, so 200 bytes begin with tag, 0x81, 0xC8. Longer contents do not fit this form.
Bytes tlv(uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  if (content.size() >= 128) out.push_back(0x81);
  out.push_back(static_cast<uint8_t>(content.size()));
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Builds an SNMP v2c message with two bindings, the description and the device type that marks a
// printer. The two zeros after the id are error status and error index. Tag 0xA2 is a response;
// the test passes 0xA0, a request, to see it rejected.
Bytes answer(uint32_t id, const std::string& descr, uint8_t pduTag = 0xA2) {
  Bytes bindings = join({tlv(0x30, join({berOID("1.3.6.1.2.1.1.1.0"), tlv(0x04, Bytes(descr.begin(), descr.end()))})),
                         tlv(0x30, join({berOID("1.3.6.1.2.1.25.3.2.1.2.1"), berOID(testing::kPrinterType)}))});
  Bytes pdu = join({berInt(id), berInt(0), berInt(0), tlv(0x30, bindings)});
  return tlv(0x30, join({berInt(1), tlv(0x04, Bytes{'p', 'u', 'b', 'l', 'i', 'c'}), tlv(pduTag, pdu)}));
}

TEST_F(LoopbackScan, OnlyTheAskedAddressAnswersSNMP) {
  PrinterSink first(0, addr(2));
  s.PrinterPort = first.Port();
  PrinterSink second(s.PrinterPort, addr(3));
  second.SetAnswer("~!T", "TE210\r\n");
  s.SNMPPort = freeUDPPort(addr(2));
  macs = {{addr(2), kOther}, {addr(3), kOther}};
  // Garbage, a cut answer, a datagram past the buffer, another request's
  // answer and a request instead of an answer come first; then the answer.
  FakeAgent noisy(addr(2), s.SNMPPort, addr(2), [](uint32_t id) {
    Bytes good = answer(id, "Zebra ZD220");
    // Each of the first five must be dropped without ending the wait for the sixth. The wrong ones
    // carry model names of their own, so a mistake would show up in the model.
    return std::vector<Bytes>{Bytes{0x30, 0x03, 0x02, 0x01}, Bytes(good.begin(), good.end() - 5), Bytes(3000, 0x30),
                              answer(id + 1, "Zebra ZD888"), answer(id, "Zebra ZD999", 0xA0), good};
  });
  // The right answer, but from another address.
  FakeAgent foreign(addr(3), s.SNMPPort, addr(9), [](uint32_t id) { return std::vector<Bytes>{answer(id, "Zebra ZD777")}; });

  Result r = run(KindPrinters);
  EXPECT_EQ(at(r, addr(2), s.PrinterPort)->Model, "Zebra ZD220");
  EXPECT_EQ(at(r, addr(2), s.PrinterPort)->Detail, "ответил по SNMP");
  // The foreign SNMP reply is ignored, so the scanner goes on to the model query, which this
  // printer answers.
  EXPECT_EQ(at(r, addr(3), s.PrinterPort)->Detail, "ответил на запрос модели");
}

TEST_F(LoopbackScan, ModelOfOneHost) {
  if (!testing::SnmpAgent::Installed()) GTEST_SKIP() << "snmpd is not installed (scripts/setup.sh installs it)";
  PrinterSink zebra(0, addr(2));
  const int port = zebra.Port();
  s.SNMPPort = freeUDPPort(addr(2));
  testing::SnmpAgent agent(addr(2), s.SNMPPort, {"Zebra ZD421-203dpi ZPL Version V84.20", "", testing::kPrinterType});
  PrinterSink tsc(port, addr(3)), godex(port, addr(4));
  tsc.SetAnswer("~!T", "ALPHA-3R\r\n");
  // addr(2) has no row on purpose: its model comes from SNMP alone. The TSC needs its row, as the
  // maker in "TSC ALPHA-3R" is taken from the MAC address.
  macs = {{addr(3), kTSC}, {addr(4), kGodex}};
  // The port is passed in with the host, so s.PrinterPort stays unset in this test.
  auto modelAt = [&](std::string host, int p) {
    asio::io_context ioc;
    return testing::RunCoro(ioc, s.ModelAt(Scope::Make(), host, p));
  };
  EXPECT_EQ(modelAt(addr(2), port), "Zebra ZD421-203dpi ZPL");
  EXPECT_EQ(modelAt(addr(3), port), "TSC ALPHA-3R");
  EXPECT_EQ(modelAt(addr(4), port), std::nullopt);   // Godex printers are not asked
  EXPECT_EQ(modelAt(addr(10), port), std::nullopt);  // nothing there
}

}  // namespace
}  // namespace zm::discovery
