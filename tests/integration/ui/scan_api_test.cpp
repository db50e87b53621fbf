// "/api/scan" of the settings server with a scanner whose devices never
// answer: one run at a time, 10 s between starts, the strict guard, the
// view the page polls, and the known devices handed to the scanner.
#include <unistd.h>

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "core/runtime.hpp"
#include "discovery/scanner.hpp"
#include "printer/classify.hpp"
#include "printer/health.hpp"
#include "printer/registry.hpp"
#include "support/coro.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"
#include "ui/server_impl.hpp"

namespace zm::ui {
namespace {

namespace asio = boost::asio;
namespace ip = asio::ip;
using namespace std::chrono_literals;

// Stands in for the system's print queues with a fixed list that the test fills.
class QueueList : public printer::Enumerator {
 public:
  zm::Result<std::vector<printer::Info>> List() override { return list; }
  std::vector<printer::Info> list;
};

// A device that takes a connection forever: the run lasts until stopped.
asio::awaitable<zm::Result<ip::tcp::socket>> neverConnects(ScopePtr ctx, std::string host, int port, Duration limit) {
  // The limit comes from connectWait, an hour in this fixture, so in practice stopping the run is
  // what ends the sleep. The parameters are taken by value because a coroutine keeps copies of
  // those, while references could outlive what they point to.
  auto sleeping = SleepFor(ctx, limit);
  co_await std::move(sleeping);
  co_return Fail(Errorf("dial tcp {}:{}: i/o timeout", host, port));
}

// Runs the settings server inside the test process and talks to it over real HTTP, while the
// scanner's view of the network and the server's clock are replaced. Time for the server moves
// only through advance(), so the gap between starts and the countdown are tested without waiting;
// until() still polls by the real clock.
class ScanAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg = std::make_shared<config::Config>(dir / "config.json", config::Environment{});
    cfg->Update([](config::Data& d) {
      // A free port lets test processes run side by side. The token below is the one call() sends
      // in its cookie.
      d.UIPort = testing::FreePort();
      d.UIToken = "token";
    });
    // Loopback addresses of this process only.
    int pid = ::getpid();
    // Derived from the process id so that parallel tests do not meet: 12345 gives 20 + 145 and 61,
    // that is 127.165.61. with the last part still to be added. Two ids share a subnet only when
    // they differ by a multiple of 50000.
    subnet = "127." + std::to_string(20 + pid % 200) + "." + std::to_string(pid / 200 % 250) + ".";
    auto queues = std::make_shared<QueueList>();
    // The first queue prints to an address inside the scanned network, so the scan has to report
    // it as known. The second is on USB and has no address, so it must not appear.
    queues->list = {printer::Classify({.Key = "spooler:ZDesigner GK420d", .Name = "ZDesigner GK420d",
                                       .Port = "IP_" + subnet + "2", .Kind = "spooler"}),
                    printer::Classify({.Key = "spooler:Office", .Name = "Office", .Port = "USB001", .Kind = "spooler"})};
    // The checks are stubs that answer at once, and opening a queue below always fails, since
    // nothing is printed here.
    auto health = std::make_shared<printer::healthBook>(
        rt.Executor(), [] { return MonoNow(); }, [](const printer::Info&) { return std::string(); },
        [](std::string, int) -> asio::awaitable<zm::Result<void>> { co_return Ok(); });
    auto registry = std::make_shared<printer::Registry>(queues, cfg, health, [](const std::string&) {
      return zm::Result<std::unique_ptr<printer::spoolQueue>>(Fail("нет очереди"));
    });
    asio::io_context ioc;
    // Refreshed before the server starts, so the queues are already known at the first scan.
    ASSERT_TRUE(testing::RunCoro(ioc, registry->Refresh()));

    auto s = std::make_shared<discovery::Scanner>();
    // A single /29 network, addresses 0 to 7 with this computer at 1, keeps the sweep down to a
    // handful of hosts.
    s->networks = [this]() -> zm::Result<std::vector<discovery::scanNetwork>> {
      return std::vector<discovery::scanNetwork>{{"lo-test", ip::make_address_v4(subnet + "1"),
                                                  ip::network_v4(ip::make_address_v4(subnet + "0"), 29), std::nullopt}};
    };
    // An empty optional, not an empty list: there is no neighbour table to read.
    s->neighbors = [](ip::network_v4) { return std::optional<std::vector<discovery::neighbor>>(); };
    s->route = [this](ip::address) -> zm::Result<ip::address> { return ip::make_address(subnet + "1"); };
    s->dial = neverConnects;
    {
      asio::io_context io;
      // Binding to port 0 finds a free UDP port, and leaving the block closes it again, so queries
      // sent there reach nobody.
      ip::udp::socket probe(io, ip::udp::endpoint(ip::make_address(subnet + "1"), 0));
      s->SNMPPort = probe.local_endpoint().port();  // closed once the probe ends: no answers
    }
    // The short pauses get the sweep over quickly, while the long connection wait keeps the run
    // going until a test stops it.
    s->sendPause = 1ms;
    s->sweepWait = 200ms;
    s->connectWait = 1h;

    Deps deps;
    deps.Config = cfg;
    deps.Printers = registry;
    server = std::make_shared<ServerImpl>(deps, rt.Executor());
    // Called from the server's threads while the test moves the clock, hence the lock.
    server->mono = [this] {
      std::lock_guard lk(mu);
      return clock;
    };
    // Everything is attached before the runtime's threads start.
    server->AttachScan(s);
    rt.Start();
    auto addr = server->Start();
    ASSERT_TRUE(addr);
    // The address has the form host:port. The whole of it is kept for the Host and Origin headers.
    port = std::stoi(addr->substr(addr->find(':') + 1));
    own = *addr;
  }
  void TearDown() override {
    // There is no server when an ASSERT in SetUp failed early.
    if (server) (void)server->Stop(2s);
  }

  void advance(Duration d) {
    std::lock_guard lk(mu);
    clock += d;
  }

  // The page's own request: its host, its origin, its cookie.
  testing::HttpReply call(const std::string& method, const std::string& body = "",
                          std::vector<std::pair<std::string, std::string>> headers = {}) {
    testing::HttpCall c{method, "/api/scan", {{"Host", own}, {"Cookie", "tmp_token=token"}, {"Origin", "http://" + own}}, body};
    // Overrides the default headers: a known name gets the new value, an empty value removes it,
    // and an unknown name is added. So {"Origin", ""} sends no Origin at all.
    for (auto& [name, value] : headers) {
      auto it = std::find_if(c.headers.begin(), c.headers.end(), [&](const auto& h) { return h.first == name; });
      if (it == c.headers.end()) c.headers.emplace_back(name, value);
      else if (value.empty()) c.headers.erase(it);
      else it->second = value;
    }
    return testing::Http(port, c);
  }
  json::Value view() {
    auto r = call("GET");
    EXPECT_EQ(r.status, 200);
    return *json::Parse(r.body);
  }
  testing::HttpReply start(const std::string& kind = "printers") {
    return call("POST", R"({"action":"start","kind":")" + kind + R"("})");
  }
  // Polls until pred holds of the view.
  json::Value until(const std::function<bool(const json::Value&)>& pred) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      auto v = view();
      if (pred(v) || std::chrono::steady_clock::now() > deadline) return v;
      std::this_thread::sleep_for(20ms);
    }
  }

  testing::TempDir dir;
  std::shared_ptr<config::Config> cfg;
  Runtime rt{2};
  std::shared_ptr<ServerImpl> server;
  std::string subnet, own;
  int port = 0;
  std::mutex mu;
  // Guarded by mu. It starts at the real time and then stands still until advance() moves it.
  MonoTime clock = MonoNow();
};

TEST_F(ScanAPI, OneRunAtATimeAndTenSecondsBetweenStarts) {
  // Before the first run the view has neither a kind nor a result.
  EXPECT_EQ(call("GET").body, "{\"running\":false,\"remaining\":0}\n");

  auto first = start();
  ASSERT_EQ(first.status, 200) << first.body;
  auto v = *json::Parse(first.body);
  EXPECT_TRUE(v.at("running").as_bool());
  EXPECT_EQ(v.at("kind").as_string(), "printers");
  EXPECT_EQ(v.at("remaining").as_int64(), 25);
  // The lists are there from the start, empty.
  EXPECT_EQ(json::Write(v.at("result").at("silent")), "[]");
  EXPECT_FALSE(v.at("result").at("complete").as_bool());

  // The Windows queue printing to an address of the network comes first,
  // as known to the system, with any port.
  v = until([](const json::Value& v) { return !v.at("result").at("devices").as_array().empty(); });
  EXPECT_EQ(json::Write(v.at("result").at("devices")),
            R"([{"host":")" + subnet + R"(2","port":0,"model":"ZDesigner GK420d","windows":true}])");

  advance(3s);
  // The other kind is refused as well: the limit is on starts of any search.
  auto tooSoon = start("scales");
  EXPECT_EQ(tooSoon.status, 429);
  EXPECT_EQ(tooSoon.body, "{\"error\":\"Поиск только что запускали. Подождите несколько секунд и повторите.\",\"ok\":false}\n");

  // 3 + 21.2 s have passed of 25, and the remaining 0.8 s is rounded up to 1.
  advance(21200ms);  // 24.2 s into the run
  EXPECT_EQ(view().at("remaining").as_int64(), 1);
  advance(800ms);
  // At exactly 25 s the countdown is at 0, but the run goes on, because its connections are still
  // waiting.
  v = view();
  EXPECT_TRUE(v.at("running").as_bool());
  EXPECT_EQ(v.at("remaining").as_int64(), 0);

  EXPECT_EQ(call("POST", R"({"action":"stop"})").status, 200);
  v = until([](const json::Value& v) { return !v.at("running").as_bool(); });
  EXPECT_FALSE(v.at("running").as_bool());
  EXPECT_FALSE(v.at("result").at("complete").as_bool());
  EXPECT_EQ(v.at("result").at("devices").as_array().size(), 1u);  // the final result is kept

  // The clock stands 25 s after the first start, past the gap of 10 s, and the run has ended, so
  // this start goes through.
  auto again = start("scales");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(json::Parse(again.body)->at("kind").as_string(), "scales");
  call("POST", R"({"action":"stop"})");
  until([](const json::Value& v) { return !v.at("running").as_bool(); });
}

TEST_F(ScanAPI, StartsAgainOnlyAfterAStoppedRunHasEnded) {
  ASSERT_EQ(start().status, 200);
  // Exactly 10 s is enough for the gap, which leaves the unfinished run as the only thing that
  // could refuse a start.
  advance(10s);
  call("POST", R"({"action":"stop"})");
  // A start right after the stop may find the run still winding down; once
  // it has ended, the start goes through.
  until([](const json::Value& v) { return !v.at("running").as_bool(); });
  EXPECT_EQ(start().status, 200);
  call("POST", R"({"action":"stop"})");
  until([](const json::Value& v) { return !v.at("running").as_bool(); });
}

TEST_F(ScanAPI, TheGuardAndTheRequests) {
  struct Case {
    std::string name, method, body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string answer;
  };
  // Each case changes the page's valid request in one respect. Origin may be missing from a GET
  // but not from a POST, and a wrong one is refused for both. Guard refusals are plain text, while
  // errors in the request's content are JSON. The PUT passes the guard and fails only on the
  // method.
  const Case cases[] = {
      {"cross-site fetch", "GET", "", {{"Sec-Fetch-Site", "cross-site"}}, 403, "forbidden\n"},
      {"same-origin fetch", "GET", "", {{"Sec-Fetch-Site", "same-origin"}}, 200, "{\"running\":false,\"remaining\":0}\n"},
      {"post without origin", "POST", R"({"action":"stop"})", {{"Origin", ""}}, 403, "forbidden\n"},
      {"get without origin", "GET", "", {{"Origin", ""}}, 200, "{\"running\":false,\"remaining\":0}\n"},
      {"another origin", "GET", "", {{"Origin", "http://127.0.0.1:1"}}, 403, "forbidden\n"},
      {"host by name", "GET", "", {{"Host", "localhost:" + std::to_string(port)}}, 403, "forbidden\n"},
      {"another port in host", "GET", "", {{"Host", "127.0.0.1:1"}}, 403, "forbidden\n"},
      {"no token", "GET", "", {{"Cookie", ""}}, 403, "forbidden\n"},
      {"other method", "PUT", "", {}, 405, "method not allowed\n"},
      {"not JSON", "POST", "{", {}, 400, "{\"error\":\"неверный запрос\",\"ok\":false}\n"},
      {"unknown kind", "POST", R"({"action":"start","kind":"routers"})", {}, 400,
       "{\"error\":\"неизвестно, что искать\",\"ok\":false}\n"},
      {"unknown action", "POST", R"({"action":"pause"})", {}, 400, "{\"error\":\"неизвестное действие\",\"ok\":false}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(c.method, c.body, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
}

}  // namespace
}  // namespace zm::ui
