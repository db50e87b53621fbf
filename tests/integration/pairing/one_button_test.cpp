// One-button linking against the simulated cabinet's HTTP API: the manager
// with real cabinet clients and a window the test answers, the print agent
// following the new binding.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "agent/agent.hpp"
#include "app/reloading_api.hpp"
#include "cabinet-sim/sim.hpp"
#include "core/runtime.hpp"
#include "unit/pairing/fakes.hpp"

namespace zm::pairing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::D;

// Runs the linking manager against simulator servers, from the page's first request to the stored
// binding. link() begins a request, has the simulator issue a token for its challenge, offers that
// token and waits until the manager is idle. The manager and the print agent share one
// configuration, logger and strand, and the Linked callback tells the agent of a new binding.
// Tests then compare the manager's status, the window's texts, the configuration and the
// simulator's device records.
const std::string kLK = "https://lk." + D;
const std::string kDevPage = "http://localhost:5173";

// Opening fails and the lists are empty, so the agent can run and poll with nothing to print on.
class NoPrinters : public printer::Printers {
 public:
  Result<std::shared_ptr<printer::Printer>> Open(const std::string&) override { return Fail("нет принтеров"); }
  config::Profile ProfileFor(const printer::Info&) override { return config::DefaultProfile(); }
  asio::awaitable<Result<std::vector<printer::Info>>> Refresh() override { co_return std::vector<printer::Info>{}; }
  std::vector<printer::Info> Reported() override { return {}; }
};

std::unique_ptr<cabinetsim::Server> startSim() {
  auto s = cabinetsim::Server::Start({});
  EXPECT_TRUE(s) << s.error().Text();
  return std::move(*s);
}

class OneButton : public ::testing::Test {
 protected:
  void SetUp() override {
    rt.Start();
    cfg->Update([&](config::Data& d) {
      d.DeviceID = "0123456789abcdef0123456789abcdef";
      d.DeviceName = "Склад";
      // Polling every second fits several polls into the ten seconds polled() allows.
      d.PollSeconds = 1;
      d.ExtraOrigins = {kDevPage};
      // The extra slash has to be gone from the stored server, which a test compares with the
      // plain base URL.
      d.DevServer = sim->BaseURL() + "/";
    });
    // The lock is needed because log lines can come from runtime threads.
    auto logger = std::make_shared<Logger>([this](std::string_view m) {
      std::lock_guard lk(logMu);
      logs.emplace_back(m);
    });
    printAgent = agent::Agent::Make(cfg, std::make_shared<app::reloadingAPI>(cfg, app::clientFor(*cfg)),
                                    std::make_shared<NoPrinters>(), logger);
    agentDone = asio::co_spawn(rt.Strand(), printAgent->Run(life), asio::use_future);

    Deps deps;
    deps.Config = cfg;
    deps.Logger = logger;
    // The production host is the simulator here; every other server is real.
    deps.NewClient = [this](std::string server, std::string deviceID) {
      // Recorded before the substitution below, so a test sees which server the manager chose, not
      // where the client really went.
      asked.push_back(server);
      std::string to = server == api::ProductionBaseURL() ? sim->BaseURL() : server;
      return APIClient(api::NewClient(to, std::move(deviceID), "", "1.5.0"));
    };
    deps.Revoke = app::revokeAt;
    deps.Ask = window.Func();
    deps.Remote = [] { return false; };
    // The callback holds its own pointer to the agent, which therefore lives as long as the
    // manager keeps the callback.
    deps.Linked = [a = printAgent] { a->BindingChanged(); };
    manager = Manager::Make(std::move(deps), rt.Strand());
  }
  void TearDown() override {
    // Cancelling comes first, while the runtime still turns, because the agent's coroutine needs
    // it to finish. Stopping the runtime earlier could leave the future unready for the whole five
    // seconds.
    life->Cancel();
    EXPECT_EQ(agentDone.wait_for(5s), std::future_status::ready);
    manager.reset();
    printAgent.reset();
    rt.Stop();
  }

  // The cabinet's page: begin, a link token for the challenge, the offer;
  // then the confirmation runs to its end.
  Begun link(const std::string& origin, cabinetsim::LinkRequest page) {
    auto begun = manager->Begin(origin);
    EXPECT_TRUE(begun) << begun.error().Text();
    // Overwrites any challenge the caller put in the page; a test that needs a foreign one makes
    // these calls itself.
    page.Challenge = begun->Challenge;
    std::string token = linkSim().CreateLinkToken(page);
    auto offered = manager->Offer(origin, begun->RequestID, token);
    EXPECT_TRUE(offered) << offered.error().Text();
    settle();
    return *begun;
  }
  // Once a test has started the second simulator, tokens come from it, matching the development
  // server that test configures.
  cabinetsim::Server& linkSim() { return simB ? *simB : *sim; }
  // A timeout here ends only this helper, not the calling test, whose checks still run.
  void settle() {
    auto idle = asio::co_spawn(rt.Executor(), manager->Wait(), asio::use_future);
    ASSERT_EQ(idle.wait_for(20s), std::future_status::ready);
  }
  std::string state(const Begun& b) { return json::Write(ToJSON(manager->Status(b.RequestID))); }
  // Looks up to 100 times at 100 ms intervals, about ten seconds. A device the simulator does not
  // know yet counts as not polled.
  bool polled(cabinetsim::Server& s, const std::string& deviceID) {
    for (int i = 0; i < 100; ++i) {
      if (auto d = s.Device(deviceID); d && d->Polls > 0) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  Runtime rt{2};
  std::unique_ptr<cabinetsim::Server> sim = startSim();
  std::unique_ptr<cabinetsim::Server> simB;
  zm::testing::TempDir dir;
  // Built from dir, so it must stay declared after it.
  std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>(dir / "config.json", testing::Plain());
  testing::FakeWindow window;
  std::mutex logMu;
  std::vector<std::string> logs, asked;
  ScopePtr life = Scope::Make();
  std::shared_ptr<agent::Agent> printAgent;
  std::future<void> agentDone;
  std::shared_ptr<Manager> manager;
};

TEST_F(OneButton, AcceptedLinkIsStoredAndTheAgentPollsWithTheNewSecret) {
  Begun b = link(kDevPage, {.Company = {.CompanyID = 501, .CompanyName = "ООО «Ромашка»"}});
  EXPECT_EQ(state(b), R"({"state":"connected"})");
  // Two windows: the confirmation, then the notice of success. The fatal check protects the
  // indexing below.
  ASSERT_EQ(window.shown.size(), 2u);
  EXPECT_EQ(window.shown[0].Facts.at(2).Value, "Зенвир, боевой · localhost:5173");
  EXPECT_EQ(window.shown[1].Instruction, "Мостин подключён к ООО «Ромашка»");

  auto stored = cfg->Snapshot();
  EXPECT_EQ(stored.Server, sim->BaseURL());
  // The binding takes the identifier issued with this request, replacing the one SetUp stored.
  EXPECT_EQ(stored.DeviceID, b.DeviceID);
  EXPECT_EQ(stored.CompanyID, 501);
  auto device = sim->Device(b.DeviceID);
  ASSERT_TRUE(device);  // issued only because the verifier matched the challenge
  EXPECT_EQ(device->Secret, stored.SecretToken);
  EXPECT_EQ(device->DeviceName, "Склад");
  EXPECT_TRUE(polled(*sim, b.DeviceID));  // signed with the new secret, no restart
}

TEST_F(OneButton, DeclinedThenCooldown) {
  // Set before link(), which does not return until the window has been answered.
  window.answer = desktop::AnswerDecline;
  Begun b = link(kDevPage, {});
  EXPECT_EQ(state(b), R"({"state":"declined"})");
  EXPECT_FALSE(sim->Device(b.DeviceID));
  EXPECT_EQ(cfg->CurrentBinding().SecretToken, "");
  // The same origin is refused at once, at Begin, before there is any request to offer a token
  // for.
  auto again = manager->Begin(kDevPage);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrCooldown));
}

TEST_F(OneButton, ServerRefusals) {
  struct Case {
    std::string name;
    cabinetsim::LinkRequest page;
    std::string challenge;  // replaces the request's own when set
    std::string status;
    std::string lastShown;  // the notice, or the confirmation when none follows
  };
  const std::vector<Case> cases = {
      {"the server's link expired", {.Expired = true}, "", R"({"state":"expired"})", "Запрос устарел"},
      {"a verifier of another challenge", {}, std::string(64, 'a'),
       R"({"state":"failed","message":"Проверочный код не совпадает с запросом"})", "Подключить к ООО «Ромашка»?"},
  };
  // The cases share one fixture, so shown windows pile up and only the last is compared. The
  // second Begin also shows that an expired link starts no cooldown.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto begun = manager->Begin(kDevPage);
    ASSERT_TRUE(begun);
    cabinetsim::LinkRequest page = c.page;
    page.Challenge = c.challenge.empty() ? begun->Challenge : c.challenge;
    // The offer itself is accepted in both cases; the refusal appears only in the status after
    // settling.
    ASSERT_TRUE(manager->Offer(kDevPage, begun->RequestID, sim->CreateLinkToken(page)));
    settle();
    EXPECT_EQ(state(*begun), c.status);
    EXPECT_FALSE(sim->Device(begun->DeviceID));
    EXPECT_EQ(cfg->CurrentBinding().SecretToken, "");
    EXPECT_EQ(window.shown.back().Instruction, c.lastShown);
  }
}

TEST_F(OneButton, NonProductionServerIsRefusedWithoutAWindow) {
  Begun b = link(kLK, {.Environment = "stage2"});
  // Exactly one client was made, for the production address, although NewClient pointed it at the
  // simulator.
  EXPECT_EQ(asked, std::vector<std::string>{api::ProductionBaseURL()});
  EXPECT_EQ(state(b), R"({"state":"refused","message":"Это не боевой сервер, подключение отменено"})");
  // The single window is the refusal notice; no confirmation came before it.
  ASSERT_EQ(window.shown.size(), 1u);
  EXPECT_EQ(window.shown[0].Instruction, "Это не боевой сервер");
  EXPECT_FALSE(sim->Device(b.DeviceID));
}

TEST_F(OneButton, SameCompanyIsConnectedWithoutAWindow) {
  cfg->Update([](config::Data& d) {
    // This must be the address that kLK leads to, as the shortcut is tested with both server and
    // company equal to the current binding.
    d.Server = api::ProductionBaseURL();
    d.SecretToken = "secret";
    d.CompanyID = 7701;
  });
  Begun b = link(kLK, {.Company = {.CompanyID = 7701}});
  EXPECT_EQ(state(b), R"({"state":"connected"})");
  EXPECT_TRUE(window.shown.empty());
  // The simulator has no such device, so the token was not exchanged for a new secret and the old
  // identifier stays.
  EXPECT_FALSE(sim->Device(b.DeviceID));
  EXPECT_EQ(cfg->CurrentBinding().DeviceID, "0123456789abcdef0123456789abcdef");
}

TEST_F(OneButton, SwitchingRevokesTheOldBindingAtItsServer) {
  std::string oldSecret = sim->AddDevice("device-a", {.CompanyID = 1, .CompanyName = "ИП Первый"});
  cfg->Update([&](config::Data& d) {
    d.Server = sim->BaseURL();
    d.DeviceID = "device-a";
    d.SecretToken = oldSecret;
    d.CompanyName = "ИП Первый";
    d.CompanyID = 1;
  });
  // Shows the agent working under the old binding before the switch, so the later poll at the
  // second cabinet proves that it moved.
  ASSERT_TRUE(polled(*sim, "device-a"));
  // The first simulator keeps running, since the revocation has to reach it after the link is made
  // at the second.
  simB = startSim();
  cfg->Update([&](config::Data& d) { d.DevServer = simB->BaseURL(); });

  Begun b = link(kDevPage, {.Company = {.CompanyID = 2, .CompanyName = "ООО «Второе»"}});
  EXPECT_EQ(state(b), R"({"state":"connected"})");
  EXPECT_EQ(window.shown.at(0).AcceptLabel, "Переключить");
  EXPECT_EQ(window.shown.at(0).Content,
            "Сейчас Мостин подключён к ИП Первый. Её задания перестанут сюда приходить, запись будет отозвана.");
  auto revoked = sim->Revocations();
  ASSERT_EQ(revoked.size(), 1u);  // at the first cabinet, signed with its own secret
  EXPECT_EQ(revoked[0].DeviceID, "device-a");
  // The new cabinet must not receive the revocation, as device-a was never registered there.
  EXPECT_TRUE(simB->Revocations().empty());
  EXPECT_EQ(cfg->CurrentBinding().Server, simB->BaseURL());
  EXPECT_TRUE(polled(*simB, b.DeviceID));
}

}  // namespace
}  // namespace zm::pairing
