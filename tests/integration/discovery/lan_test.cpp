// The program in a network namespace searching a shop's LAN made of
// namespaces, through the settings page's own "/api/scan". Skipped where
// network namespaces cannot be made; nothing is ever sent from the machine's
// own namespace.
#include <gtest/gtest.h>

#include "support/shop_lan.hpp"

namespace zm::testing {
namespace {

// One line per device, sorted: "host:port model | detail | label language driver known".
std::vector<std::string> devices(const json::Value& result) {
  std::vector<std::string> out;
  for (const auto& v : result.at("devices").as_array()) {
    const auto& d = v.as_object();
    auto text = [&](const char* key) { return d.contains(key) ? std::string(d.at(key).as_string()) : ""; };
    std::string line = text("host") + ":" + std::to_string(d.at("port").as_int64()) + " " + text("model") + " | " +
                       text("detail") + " |";
    if (d.contains("label")) line += " label";
    for (const char* key : {"language", "driver"})
      if (d.contains(key)) line += " " + text(key);
    out.push_back(line);
  }
  // Sorting lets the tests compare whole lists, whatever order the devices were found in.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> silent(const json::Value& result) {
  std::vector<std::string> out;
  for (const auto& s : result.at("silent").as_array()) out.emplace_back(s.as_string());
  std::sort(out.begin(), out.end());
  return out;
}

class LanScan : public ::testing::Test {
 protected:
  // A non-empty reason skips the test before its body builds a ShopLan.
  void SetUp() override {
    if (auto why = ShopLan::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  }
  // The paths of the three programs come from macros that the build defines.
  const ShopTools tools{ZM_BINARY, ZM_PRINTER_SINK, ZM_SCALE_SIM};
};

// The printers are recognised in three ways: by SNMP, by their answer to a model query, and by the
// MAC address alone. The office printer is listed too, but without the label mark.
TEST_F(LanScan, FindsTheShopsPrintersAndScalesAndNothingElse) {
  ShopLan shop(tools);
  auto printers = shop.Scan("printers");
  EXPECT_EQ(json::Write(printers.result.at("networks")), R"([{"name":"eth0","range":"10.77.0.0/24"}])");
  EXPECT_EQ(devices(printers.result),
            (std::vector<std::string>{
                "10.77.0.11:9100 Zebra ZD421-203dpi ZPL | ответил по SNMP | label",
                "10.77.0.12:9100 TSC ALPHA-3R | ответил на запрос модели | label tspl",
                "10.77.0.13:9100 Godex, принтер этикеток | определён по MAC-адресу | label ezpl",
                "10.77.0.14:9100 HP LaserJet Pro M404dn | ответил по SNMP |",
            }))
      << shop.ProgramLog();
  EXPECT_TRUE(silent(printers.result).empty());
  EXPECT_FALSE(printers.result.at("intercepted").as_bool());
  EXPECT_TRUE(printers.result.at("complete").as_bool());
  EXPECT_LT(printers.ms, 25000);

  auto scales = shop.Scan("scales");
  auto found = devices(scales.result);
  // An assertion, because the lines below index both entries. The text between the bars is left
  // open; only the start and the driver at the end are compared.
  ASSERT_EQ(found.size(), 2u) << shop.ProgramLog();
  EXPECT_TRUE(found[0].starts_with("10.77.0.21:20304 CAS CL5000 | ")) << found[0];
  EXPECT_TRUE(found[0].ends_with(" | cas-cl5000")) << found[0];
  EXPECT_TRUE(found[1].starts_with("10.77.0.22:5001 Масса-К (Протокол 1С) | ")) << found[1];
  EXPECT_TRUE(found[1].ends_with(" | massa-k-1c")) << found[1];
  EXPECT_TRUE(scales.result.at("complete").as_bool());
  EXPECT_LT(scales.ms, 25000);

  // The search made no printer print.
  EXPECT_EQ(shop.Jobs(), 0u);
}

// When even the test address accepts a connection, an open port proves nothing, so the devices are
// withheld while the searched network is still reported.
TEST_F(LanScan, AProxyAnsweringEveryAddressHidesTheFindings) {
  ShopLan shop(tools, {.proxy = true});
  auto r = shop.Scan("printers");
  EXPECT_TRUE(r.result.at("intercepted").as_bool()) << shop.ProgramLog();
  EXPECT_TRUE(r.result.at("devices").as_array().empty());
  EXPECT_EQ(r.result.at("networks").as_array().size(), 1u);
  EXPECT_NE(shop.ProgramLog().find("поиск в сети: 10.77.0.0/24, проверочный адрес принял подключение, находки скрыты"),
            std::string::npos);
}

TEST_F(LanScan, ARouteAwayFromTheAdapterHidesTheFindings) {
  ShopLan shop(tools, {.vpn = true});
  auto r = shop.Scan("scales");
  EXPECT_TRUE(r.result.at("intercepted").as_bool());
  EXPECT_TRUE(r.result.at("devices").as_array().empty());
  EXPECT_NE(shop.ProgramLog().find("поиск в сети: 10.77.0.0/24, маршрут идёт через 10.99.1.1, а адрес адаптера 10.77.0.100"),
            std::string::npos)
      << shop.ProgramLog();
}

TEST_F(LanScan, OddDevicesAndAdaptersStillEndInTime) {
  ShopLan shop(tools);
  // With a /16 on the adapter the search keeps to the /24 around its own address, and the full
  // network is reported as "whole".
  shop.SetOwnPrefix(16);
  shop.AddPrinter(40, "02:00:00:00:00:40", {"--mode", "stall"});   // accepts, never answers
  shop.AddPrinter(41, "02:00:00:00:00:41", {"--mode", "close"});   // drops the connection
  // An HTTP error line in reply to the model query must not be taken for a model name.
  shop.AddPrinter(42, "02:00:00:00:00:42", {"--tsc", "HTTP/1.1 400 Bad Request"});
  // A /30 has just two host addresses, here .1 and .2, and the printer is found at .2.
  shop.AddSmallNetwork("00:1b:82:00:00:02", {"--tsc", "TE210"});
  auto r = shop.Scan("printers");
  EXPECT_EQ(json::Write(r.result.at("networks")),
            R"([{"name":"eth0","range":"10.77.0.0/24","whole":"10.77.0.0/16"},{"name":"eth1","range":"192.168.50.0/30"}])");
  auto found = devices(r.result);
  // The shop's own four printers and the one in the small network. The three odd devices have an
  // open port but no usable answer, so they are listed as silent below.
  EXPECT_EQ(found.size(), 5u) << shop.ProgramLog();
  EXPECT_NE(std::find(found.begin(), found.end(), "192.168.50.2:9100 TSC TE210 | ответил на запрос модели | label"),
            found.end());
  EXPECT_EQ(silent(r.result), (std::vector<std::string>{"10.77.0.40", "10.77.0.41", "10.77.0.42"}));
  EXPECT_TRUE(r.result.at("complete").as_bool());
  EXPECT_LT(r.ms, 25000);
}

}  // namespace
}  // namespace zm::testing
