// The station follows the computer's binding: terminals let in under a
// binding leave when it is dropped or replaced, and every new binding's
// cabinet learns where the station is at once. The program and the cabinet
// share one namespace of a private LAN, the terminal is on another host of it.
// Needs root and iproute2; skips otherwise.
#include <thread>

#include <gtest/gtest.h>

#include "cabinet-sim/sim.hpp"
#include "core/json.hpp"
#include "lan/cert.hpp"
#include "support/lan.hpp"
#include "support/program.hpp"
#include "terminal-sim/terminal.hpp"

namespace zm {
namespace {

using namespace std::chrono_literals;

constexpr char kBindingSubnet[] = "10.79.0";
constexpr char kStationAddress[] = "10.79.0.1";

class BindingLan : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::Lan::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    lan = std::make_unique<testing::Lan>(kBindingSubnet);
    computer = lan->AddHost(1);
    handheld = lan->AddHost(2);
    {
      testing::InNamespace in(computer);
      auto s = cabinetsim::Server::Start({.Host = kStationAddress});
      ASSERT_TRUE(s) << s.error().Text();
      sim = std::move(*s);
    }
    sim->SetHelloPollSeconds(1);  // the channel must not stretch polling here
    std::string secret = sim->AddDevice("dev-a");
    json::Object cfg{{"server", sim->BaseURL() + "/"}, {"devServer", sim->BaseURL() + "/"},
                     {"deviceId", "dev-a"},             {"secretToken", secret},
                     {"companyId", 7701},               {"pollSeconds", 2},
                     {"stationLan", true}};
    program = std::make_unique<testing::Program>(ZM_BINARY, std::move(cfg), nullptr,
                                                 std::map<std::string, std::string>{}, testing::Lan::Launcher(computer));
    ASSERT_TRUE(program->Proc().WaitForStderr("вход станции на ТСД открыт: порт 48443", 10s)) << program->Proc().Stderr();
    auto fp = lan::Fingerprint(testing::ReadAll(program->Settings() / lan::kCertFile));
    ASSERT_TRUE(fp);
    fingerprint = *fp;
  }
  void TearDown() override {
    program.reset();
    sim.reset();
  }

  testing::HttpReply page(std::string target, std::string body = "") {
    testing::InNamespace in(computer);
    return program->Page("POST", std::move(target), std::move(body));
  }
  std::string device() { return std::string(program->Config().at("deviceId").as_string()); }
  // The cabinet's record of the device carries the station's address.
  bool reported(const std::string& dev, std::chrono::milliseconds within) {
    auto until = std::chrono::steady_clock::now() + within;
    do {
      if (auto d = sim->Device(dev); d && d->LAN && !d->LAN->Addresses.empty()) {
        EXPECT_EQ(d->LAN->Addresses[0], kStationAddress);
        EXPECT_EQ(d->LAN->Port, 48443);
        return true;
      }
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }
  std::unique_ptr<terminalsim::Terminal> knock() {
    testing::InNamespace in(handheld);
    auto t = terminalsim::Terminal::Connect({.Host = kStationAddress, .Port = 48443, .Fingerprint = fingerprint});
    EXPECT_TRUE(t) << t.error().Text();
    return t ? std::move(*t) : nullptr;
  }
  // A terminal in with a ticket for dev: its pass.
  std::string enter(std::unique_ptr<terminalsim::Terminal>& t, const std::string& dev, const std::string& terminal) {
    auto ticket = sim->IssueTicket(dev, {.Terminal = terminal});
    EXPECT_TRUE(ticket) << ticket.error().Text();
    t = knock();
    if (!t || !ticket) return "";
    auto h = terminalsim::Hello(*t, *ticket, "");
    EXPECT_TRUE(h && h->Type() == "hello") << (h ? h->Text + h->CloseReason : h.error().Text());
    return h && h->Message.contains("pass") ? std::string(h->Message.at("pass").as_string()) : "";
  }
  void expectUnlinked(terminalsim::Terminal& t, const char* when) {
    auto in = t.Expect("never", 5s);
    ASSERT_TRUE(in) << when;
    EXPECT_TRUE(in->Closed) << when;
    EXPECT_EQ(in->CloseCode, 4003) << when;
    EXPECT_EQ(in->CloseReason, "ТСД отвязан от кабинета") << when;
  }
  std::string linkByCode() {
    auto r = page("/api/connect", json::Write(json::Object{{"code", sim->IssueCode()}}));
    EXPECT_EQ(r.status, 200) << r.body;
    return device();
  }

  std::unique_ptr<testing::Lan> lan;
  std::string computer, handheld, fingerprint;
  std::unique_ptr<cabinetsim::Server> sim;
  std::unique_ptr<testing::Program> program;
};

TEST_F(BindingLan, TerminalsLeaveWithTheBindingAndEachNewCabinetLearnsTheAddress) {
  ASSERT_TRUE(reported("dev-a", 10s)) << program->Proc().Stderr();
  std::unique_ptr<terminalsim::Terminal> first;
  std::string pass = enter(first, "dev-a", "tsd-1");
  ASSERT_FALSE(pass.empty());

  // «Отключить»: the terminal leaves, and its pass opens nothing.
  ASSERT_EQ(page("/api/disconnect").status, 200);
  expectUnlinked(*first, "after unlinking");
  auto back = knock();
  ASSERT_TRUE(back);
  auto refused = terminalsim::Hello(*back, "", pass);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->CloseCode, 4001);

  // Linked by code: the new cabinet hears of the station at once.
  std::string second = linkByCode();
  EXPECT_TRUE(reported(second, 5s)) << program->Proc().Stderr();
  std::unique_ptr<terminalsim::Terminal> two;
  ASSERT_FALSE(enter(two, second, "tsd-2").empty());

  // The cabinet revokes the computer, which is then linked anew.
  sim->Revoke(second);
  ASSERT_TRUE(program->Proc().WaitForStderr("этот компьютер отключили в кабинете", 10s)) << program->Proc().Stderr();
  expectUnlinked(*two, "after the revocation");
  std::string third = linkByCode();
  EXPECT_TRUE(reported(third, 5s)) << program->Proc().Stderr();
}

}  // namespace
}  // namespace zm
