/*
 * Starts the settings server on real loopback ports and checks which port it takes, what it
 * reports when none opens, and how fast it stops. The fixture loads a config from a temporary
 * directory and starts the runtime whose executor the servers use. Tests look for free ports,
 * block some where needed, and start servers that share one config. A port found free is released
 * before use, so another process can still take it in between.
 */
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "core/runtime.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"
#include "ui/server.hpp"

namespace zm::ui {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = config::Config::LoadFrom(dir / "config.json", {nullptr, "host"});
    ASSERT_TRUE(c);
    cfg = std::move(*c);
    rt.Start();
  }
  std::shared_ptr<Server> make(int port) {
    // The port stays an int, so a test can ask for a value above 65535. Servers made earlier in
    // the test share this config and its new port.
    cfg->Update([port](config::Data& d) { d.UIPort = port; });
    Deps deps;
    deps.Config = cfg;
    return Server::New(deps, rt.Executor());
  }
  // A run of n free ports, each held open by a listener.
  std::vector<tcp::acceptor> occupy(int base, int n) {
    std::vector<tcp::acceptor> held;
    for (int i = 0; i < n; ++i)
      held.emplace_back(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(base + i)));
    return held;
  }
  int freeRun(int n) {
    for (int attempt = 0; attempt < 50; ++attempt) {
      int base = testing::FreePort();
      // The highest port of a run is base + n - 1, so runs end at 65534 or below.
      if (base + n > 65535) continue;
      try {
        // The returned listeners are destroyed at once, which frees the ports again. A port that
        // cannot be bound throws, and another base is tried.
        occupy(base, n);
        return base;
      } catch (const std::exception&) {
      }
    }
    throw std::runtime_error("no run of free ports");
  }

  testing::TempDir dir;
  std::shared_ptr<config::Config> cfg;
  Runtime rt{2};
  asio::io_context ioc;
};

TEST_F(ServerTest, FallsBackToTheTwentiethPortThenGivesUp) {
  // With 19 of 21 ports blocked, the server takes base + 19 while base + 20 stays free. The second
  // server therefore fails because of the limit of twenty, not for lack of ports.
  int base = freeRun(21);
  auto held = occupy(base, 19);
  auto srv = make(base);
  auto addr = srv->Start();
  ASSERT_TRUE(addr) << addr.error().Text();
  EXPECT_EQ(*addr, "127.0.0.1:" + std::to_string(base + 19));
  EXPECT_EQ(srv->URL(), "http://" + *addr + "/?t=" + cfg->Snapshot().UIToken);

  auto second = make(base);  // now all twenty are taken
  auto failed = second->Start();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Text().starts_with("не удалось открыть порт настроек: порт 127.0.0.1:" +
                                                std::to_string(base + 19) + " не открылся: "))
      << failed.error().Text();
  EXPECT_TRUE(srv->Stop(2s));
}

// Ports past 65535 are not tried: they neither wrap onto low ports nor
// become port 0, which would listen on a random one.
TEST_F(ServerTest, PortsPastTheTopAreNotTried) {
  // Cut to 16 bits, 65536 + low is low again: 105536 would become 40000. That port is free, so a
  // server that wrapped would start and fail the test.
  int low = freeRun(1);
  struct Case {
    std::string name;
    int first;
    std::string failure;
  };
  const Case cases[] = {
      {"the top port is busy", 65535, "порт 127.0.0.1:65535 не открылся: "},
      {"the whole range is past the top", 65536 + low, "порт 127.0.0.1:" + std::to_string(65536 + low) + " не открылся: "},
  };
  // Held by the test or by someone else: busy either way.
  std::optional<tcp::acceptor> top;
  try {
    top.emplace(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 65535));
  } catch (const std::exception&) {
  }
  for (const auto& c : cases) {
    auto srv = make(c.first);
    auto r = srv->Start();
    if (r) {
      ADD_FAILURE() << c.name << ": listens on " << *r;
      continue;
    }
    EXPECT_TRUE(r.error().Text().starts_with("не удалось открыть порт настроек: " + c.failure))
        << c.name << ": " << r.error().Text();
  }
}

TEST_F(ServerTest, StopClosesIdleConnectionsAtOnce) {
  auto srv = make(freeRun(1));
  auto addr = srv->Start();
  ASSERT_TRUE(addr);
  int port = std::stoi(addr->substr(addr->find(':') + 1));
  // A keep-alive connection that sends nothing.
  tcp::socket idle(ioc);
  idle.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  // Gives the server time to accept the connection, so that Stop has an idle one to close.
  std::this_thread::sleep_for(20ms);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(srv->Stop(2s));
  // Stop may take 2 s; staying under 1 s shows that it did not wait out its limit for the idle
  // client.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  char c;
  boost::system::error_code ec;
  idle.read_some(asio::buffer(&c, 1), ec);
  EXPECT_TRUE(ec);  // closed by the server
}

}  // namespace
}  // namespace zm::ui
