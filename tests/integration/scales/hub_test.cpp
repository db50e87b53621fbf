/*
 * Checks the states, events and messages that the hub, the cabinet links and the registry give for
 * simulated scales. The ScaleHub tests save one scale in a temporary config, start a hub on the
 * runtime's executor, subscribe by the scale's key and wait with await(), which leaves the newest
 * event in last for closer checks. The relay test works without a hub: it opens links by key,
 * sends raw bytes to the scale and compares the refusal texts of Links and Registry for the same
 * closed port.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "scales/cabinet_links.hpp"
#include "scales/hub.hpp"
#include "scales/registry.hpp"
#include "sim_support.hpp"
#include "support/temp_dir.hpp"

namespace zm::scales {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using scalesim::Fault;

class ScaleHub : public ::testing::Test {
 protected:
  ScaleHub() : cfg(std::make_shared<config::Config>(dir / "config.json", config::Environment{nullptr, "pc"})) {
    runtime.Start();
  }
  ~ScaleHub() override {
    // The hub goes first because it works on the runtime's executor, and because its logger writes
    // to log under mu, which would otherwise be destroyed before it.
    hub.reset();
    runtime.Stop();
  }

  void start(config::Scale s) {
    // Replaces the whole list, so the scale under test is at index 0 of ScaleList(). It is saved
    // before the hub is created.
    cfg->Update([&](config::Data& d) { d.Scales = std::vector<config::Scale>{s}; });
    HubOptions o;
    o.cfg = cfg;
    o.logger = std::make_shared<Logger>([this](std::string_view line) {
      std::lock_guard lk(mu);
      log.emplace_back(line);
    });
    hub = std::make_unique<Hub>(std::move(o), runtime.Executor());
  }

  // Waits until the newest event satisfies want.
  bool await(const Subscription& sub, const std::function<bool(const Event&)>& want, std::chrono::milliseconds timeout) {
    // Drains the queue on each poll and tests just the newest event, so a state that is overtaken
    // within one poll goes unnoticed. last survives between calls: if it already satisfies want
    // and nothing newer has come, the call succeeds at once.
    return WaitFor([&] {
      while (auto e = sub.Events->TryReceive()) last = *e;
      return want(last);
    }, timeout);
  }

  // Declared before cfg, whose file lies in it: members are initialised in the order of
  // declaration.
  zm::testing::TempDir dir;
  std::shared_ptr<config::Config> cfg;
  Runtime runtime{2};
  std::unique_ptr<Hub> hub;
  std::mutex mu;
  std::vector<std::string> log;
  Event last;
};

bool weighs(const Event& e, int64_t grams) { return e.State == "online" && e.Reading && e.Reading->Weight == grams; }

TEST_F(ScaleHub, FollowsATCPScaleThroughLossAndReturn) {
  SimScale sim("cas-cl", 1200);
  start({"scale-tcp:127.0.0.1:" + std::to_string(sim.port), "Весы", "", "cas-cl", "tcp", "127.0.0.1", sim.port});
  auto sub = hub->Subscribe(cfg->ScaleList()[0].Key);
  ASSERT_TRUE(sub);
  ASSERT_TRUE(await(*sub, [](const Event& e) { return weighs(e, 1200); }, 5s));
  EXPECT_EQ(last.About, "модель 3000, прошивка RU 1.2.5");

  sim.scale->Update([](scalesim::State& s) { s.weight = 1300; });
  ASSERT_TRUE(await(*sub, [](const Event& e) { return weighs(e, 1300); }, 5s));

  // The scale keeps its connection but stops answering, so the hub has to notice the loss from
  // missing replies.
  sim.Fault(Fault::Silence);
  ASSERT_TRUE(await(*sub, [](const Event& e) { return e.State == "offline"; }, 10s));
  EXPECT_EQ(last.Error, "Весы 127.0.0.1:" + std::to_string(sim.port) +
                            " перестали отвечать: проверьте, что они включены и подключены к сети.");
  sim.Fault(Fault::None);
  // The weight is still 1300, but last holds the offline event, so this waits for a fresh online
  // reading.
  ASSERT_TRUE(await(*sub, [](const Event& e) { return weighs(e, 1300); }, 10s));
  sub->Unsubscribe();
  hub->Close();
}

TEST_F(ScaleHub, FindsTheSerialSpeedAndRemembersIt) {
  auto scale = std::shared_ptr<scalesim::Scale>(scalesim::Scale::Make("cas-cl"));
  scale->Update([](scalesim::State& s) { s.weight = 640; });
  scalesim::Server pty(scale);
  // The saved scale names the path but no speed, so the hub has to find 38400 by itself.
  std::string path = pty.OpenPTY(38400);
  pty.Start();
  config::Scale s{"scale-serial:" + path, "Весы", "", "cas-cl", "serial", "", 0, path};
  start(s);
  auto sub = hub->Subscribe(s.Key);
  ASSERT_TRUE(sub);
  ASSERT_TRUE(await(*sub, [](const Event& e) { return weighs(e, 640); }, 10s));
  EXPECT_EQ(cfg->ScaleByKey(s.Key)->Line, "38400 8N1");
  // The speed found must be in the file as well as in memory, or it would be lost at the next
  // start.
  EXPECT_NE(zm::testing::ReadAll(dir / "config.json").find("38400 8N1"), std::string::npos);
  hub->Close();
}

TEST(CabinetScaleLinks, RelayBytesAndExplainRefusals) {
  SimScale sim("pos2");
  zm::testing::TempDir dir;
  auto cfg = std::make_shared<config::Config>(dir / "config.json", config::Environment{nullptr, "pc"});
  asio::io_context probe;
  // Takes a free port from the system and releases it, so that the second scale's address refuses
  // connections.
  asio::ip::tcp::acceptor closed(probe, {asio::ip::make_address("127.0.0.1"), 0});
  int closedPort = closed.local_endpoint().port();
  closed.close();
  cfg->Update([&](config::Data& d) {
    d.Scales = std::vector<config::Scale>{
        {"scale-tcp:127.0.0.1:" + std::to_string(sim.port), "Весы", "", "network", "tcp", "127.0.0.1", sim.port},
        {"scale-tcp:127.0.0.1:" + std::to_string(closedPort), "Нет", "", "network", "tcp", "127.0.0.1", closedPort},
    };
  });
  Links links({cfg, nullptr});
  auto relay = [](Links* links, std::string key) -> asio::awaitable<std::string> {
    auto link = co_await links->Open(Scope::Make(), key);
    if (!link) co_return link.error().Text();
    Bytes ask = {0x02, 0x05, ':', '0', '0', '3', '0', 0x3C};
    auto w = co_await (*link)->Write(ask, 5s);
    EXPECT_TRUE(w);
    std::array<uint8_t, 64> buf{};
    auto n = co_await (*link)->Read(buf);
    (*link)->End(std::nullopt);
    // buf starts zeroed, so a reply shorter than three bytes yields NULs here and fails the
    // comparison instead of reading stray data.
    co_return n ? std::string(buf.begin(), buf.begin() + 3) : n.error().Text();
  };
  EXPECT_EQ(RunCo(relay(&links, cfg->ScaleList()[0].Key)), "\x02\x0B:");
  // Ending a link without an error returns the scale to idle, whereas the refused dial below
  // leaves the other one offline.
  EXPECT_EQ(links.Status(cfg->ScaleList()[0].Key).State, "idle");
  EXPECT_EQ(RunCo(relay(&links, cfg->ScaleList()[1].Key)),
            "Весы 127.0.0.1:" + std::to_string(closedPort) +
                " не принимают подключение: проверьте порт и что обмен по сети включён в настройках весов.");
  EXPECT_EQ(links.Status(cfg->ScaleList()[1].Key).State, "offline");

  Registry registry({cfg});
  // Meets the same refusal as the link above, but the registry's text also carries the cause, down
  // to ECONNREFUSED.
  auto check = RunCo(registry.Check(Scope::Make(), cfg->ScaleList()[1].Key));
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().Text(), "весы 127.0.0.1:" + std::to_string(closedPort) +
                                      " не отвечают: не удалось подключиться к 127.0.0.1:" + std::to_string(closedPort) +
                                      ": в подключении отказано [ECONNREFUSED]");
  EXPECT_TRUE(RunCo(registry.Check(Scope::Make(), cfg->ScaleList()[0].Key)));
}

}  // namespace
}  // namespace zm::scales
