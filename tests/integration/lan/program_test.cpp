// The station inside the built program: its switch on the settings page,
// the firewall answer on Linux, and the door for loopback peers.
#include <thread>

#include <gtest/gtest.h>

#include "support/program.hpp"
#include "terminal-sim/terminal.hpp"

namespace zm {
namespace {

using namespace std::chrono_literals;

json::Object state(const testing::HttpReply& r) {
  auto v = json::Parse(r.body);
  return v && v->is_object() ? v->get_object() : json::Object{};
}

TEST(StationProgram, SwitchFirewallAndLoopbackPeers) {
  int port = testing::FreePort();
  testing::Program p(ZM_BINARY, json::Object{{"stationLanPort", port}});
  auto st = state(p.Page("POST", "/api/station-lan", "{}"));
  // The firewall rule of the Windows build comes with its desktop pieces.
  const std::string firewall = testing::InWine() ? json::Write(st["firewallSupported"]) : "false";
  EXPECT_EQ(json::Write(st), R"({"enabled":false,"port":0,"addresses":)" + json::Write(st["addresses"]) +
                                 R"(,"linked":false,"reported":false,"firewall":false,"firewallSupported":)" + firewall + "}");
  auto fw = p.Page("POST", "/api/station-lan/firewall");
  EXPECT_EQ(fw.status, 409);
  EXPECT_EQ(fw.body, "{\"error\":\"сначала включите станцию на ТСД\",\"ok\":false}\n");
  EXPECT_EQ(p.Page("POST", "/api/station-lan", "{\"enabled\":").status, 400);
  EXPECT_EQ(p.Page("POST", "/api/station-lan", std::string(2000, ' ')).status, 400);
  EXPECT_EQ(p.Page("GET", "/api/station-lan").status, 405);

  auto on = p.Page("POST", "/api/station-lan", R"({"enabled":true})");
  ASSERT_EQ(on.status, 200) << on.body;
  st = state(on);
  EXPECT_EQ(st["enabled"], true);
  int listening = static_cast<int>(st["port"].as_int64());
  EXPECT_GE(listening, port);
  EXPECT_LE(listening, port + 19);
  EXPECT_EQ(p.Config().at("stationLan"), true);
  EXPECT_TRUE(std::filesystem::exists(p.Settings() / "station-lan-key.pem"));
  EXPECT_TRUE(p.Proc().WaitForStderr("вход станции на ТСД открыт: порт " + std::to_string(listening), 5s));

  // Linux: the rule is the user's to make; the answer names the ports.
  if (!testing::InWine()) {
    fw = p.Page("POST", "/api/station-lan/firewall");
    EXPECT_EQ(fw.status, 502);
    EXPECT_NE(fw.body.find(fmt::format("TCP-порты {}–{}", port, port + 19)), std::string::npos) << fw.body;
  }

  // The program lets no loopback peer in.
  terminalsim::Options o;
  o.Port = listening;
  auto t = terminalsim::Terminal::Connect(o);
  ASSERT_FALSE(t);
  ASSERT_TRUE(t.error().As<terminalsim::Refused>()) << t.error().Text();
  EXPECT_EQ(t.error().As<terminalsim::Refused>()->Status, 403);
  EXPECT_EQ(t.error().As<terminalsim::Refused>()->Body, "только из локальной сети\n");

  // Off: still listening, the switch saved.
  st = state(p.Page("POST", "/api/station-lan", R"({"enabled":false})"));
  EXPECT_EQ(st["enabled"], false);
  EXPECT_EQ(st["port"].as_int64(), listening);
  EXPECT_FALSE(p.Config().as_object().contains("stationLan"));
}

}  // namespace
}  // namespace zm
