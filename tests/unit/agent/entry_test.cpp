// The process-entry pieces of the cabinet link: the client that follows the
// binding of the moment, and the handler of a revoked binding.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "app/reloading_api.hpp"
#include "app/revocation.hpp"
#include "core/signal_queue.hpp"
#include "support/temp_dir.hpp"

namespace zm::app {
namespace {

namespace asio = boost::asio;

// Holds every request until the test lets them through.
class HeldHTTP : public net::HTTPClient {
 public:
  // The request is recorded before the wait, so a test can inspect it while the call is still in
  // flight. Once released, the call gets a successful answer with no jobs.
  asio::awaitable<Result<net::HTTPResponse>> Do(net::HTTPRequest req, ScopePtr) override {
    seen.push_back(std::move(req));
    auto go = release.Wait();
    co_await std::move(go);
    co_return net::HTTPResponse{.Status = 200, .Body = R"({"status":true,"data":{"jobs":[],"pollSeconds":0}})"};
  }
  std::vector<net::HTTPRequest> seen;
  SignalQueue release;
};

// Names are compared exactly, case included, and the first match wins. A missing header gives an
// empty string, which fails the comparisons below.
std::string header(const net::HTTPRequest& r, const std::string& name) {
  for (const auto& [k, v] : r.Header)
    if (k == name) return v;
  return "";
}

// Sets all three values in one Update, so the binding changes as a whole.
void bind(config::Config& cfg, std::string server, std::string device, std::string secret) {
  cfg.Update([&](config::Data& d) {
    d.Server = std::move(server);
    d.DeviceID = std::move(device);
    d.SecretToken = std::move(secret);
  });
}

TEST(ReloadingAPI, EveryCallTakesTheBindingOfItsMoment) {
  testing::TempDir dir;
  auto cfg = std::make_shared<config::Config>(dir / "config.json", config::Environment{});
  // The trailing slash is deliberate: the URL expected below has a single slash before v2.
  bind(*cfg, "https://api.first.test/", "dev-1", "s1");
  auto http = std::make_shared<HeldHTTP>();
  api::Client base = clientFor(*cfg);
  // The base client is built while the first binding is in force, so a second request to the new
  // server shows that the binding is read again for each call.
  base.HTTP = http;
  auto cabinet = std::make_shared<reloadingAPI>(cfg, base);

  asio::io_context ioc;
  int done = 0;
  auto poll = [&] {
    asio::co_spawn(ioc, cabinet->PollJobs(nullptr, 5), [&](std::exception_ptr, Result<api::JobBatch> r) {
      EXPECT_TRUE(r);
      ++done;
    });
    // A context that has run out of work stays stopped until restart, and poll would then run
    // nothing. Here it runs the new call up to its wait in HeldHTTP.
    ioc.restart();
    ioc.poll();
  };
  poll();  // in flight on the first binding
  bind(*cfg, "https://api.second.test", "dev-2", "s2");
  poll();  // the next call goes to the new cabinet at once
  ASSERT_EQ(http->seen.size(), 2u);
  // The first call finishes only now, after the binding has changed, yet its request must still
  // carry the first server, device and secret.
  http->release.Signal();
  ioc.restart();
  ioc.poll();
  http->release.Signal();
  ioc.restart();
  ioc.poll();
  EXPECT_EQ(done, 2);

  struct Want {
    std::string url, device, secret;
  };
  std::vector<Want> want{{"https://api.first.test/v2/connector/jobs", "dev-1", "s1"},
                         {"https://api.second.test/v2/connector/jobs", "dev-2", "s2"}};
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& req = http->seen[i];
    EXPECT_EQ(req.URL.substr(0, req.URL.find('?')), want[i].url);
    EXPECT_EQ(header(req, "X-Device-Id"), want[i].device);
    // The timestamp is read to the end of the URL, so it has to be the last parameter; the nonce
    // is taken as 32 characters.
    auto ts = req.URL.substr(req.URL.find("timestamp=") + 10);
    auto nonce = req.URL.substr(req.URL.find("nonce=") + 6, 32);
    // The secret itself is not in the headers checked, so the signature is what shows which one
    // was used. It is recomputed from the timestamp and nonce that the request carries.
    EXPECT_EQ(header(req, "Authorization"),
              "Device " + api::Signature(want[i].secret, want[i].device, ts, nonce, "GET", "/v2/connector/jobs", ""));
  }
  EXPECT_EQ(cabinet->sync().BaseURL, "https://api.second.test");
}

TEST(Revocation, UnlinksWithARecordAndKeepsServerAndDevice) {
  testing::TempDir dir;
  auto cfg = std::make_shared<config::Config>(dir / "config.json", config::Environment{});
  bind(*cfg, "https://api.first.test", "dev-1", "s1");
  cfg->Update([](config::Data& d) {
    d.CompanyName = "ООО «Ромашка»";
    d.CompanyINN = "7701234567";
    d.CompanyID = 7701;
    d.LinkedBy = "operator@example.com";
  });
  std::vector<std::string> logs;
  auto logger = std::make_shared<Logger>([&](std::string_view m) { logs.emplace_back(m); });
  struct Case {
    api::RevokedError err;
    std::string company;
  };
  // With no company in the error, the record takes the name from the configuration. The second
  // case runs on the configuration the first has already cleared, so its name can come only from
  // the error. The time is kept as received, even when it is just "x".
  for (const auto& c : std::vector<Case>{{{"", "2024-05-01T10:00:00Z"}, "ООО «Ромашка»"}, {{"ИП Иванов", "x"}, "ИП Иванов"}}) {
    revocationHandler(cfg, logger, {})(c.err);
    auto d = cfg->Snapshot();
    EXPECT_EQ(d.Server, "https://api.first.test");
    EXPECT_EQ(d.DeviceID, "dev-1");
    EXPECT_EQ(d.SecretToken, "");
    EXPECT_EQ(d.CompanyName, "");
    EXPECT_EQ(d.CompanyINN, "");
    EXPECT_EQ(d.CompanyID, 0);
    EXPECT_EQ(d.LinkedBy, "");
    // Stops the test here if there is no record, since the next lines dereference it.
    ASSERT_TRUE(d.Revoked);
    EXPECT_EQ(d.Revoked->CompanyName, c.company);
    EXPECT_EQ(d.Revoked->At, c.err.At);
    // The server and device are still set, so they alone must not count as a connection.
    EXPECT_FALSE(cfg->Connected());
  }
  EXPECT_EQ(logs.front(), "этот компьютер отключили в кабинете: привязка сброшена, сам Мостин обратно не подключится");

  // A configuration that cannot be saved says so.
  auto stuck = std::make_shared<config::Config>(dir / "missing" / "config.json", config::Environment{});
  // Emptied so that the two lines counted below come from this handler call alone; the second of
  // them reports the failed save.
  logs.clear();
  revocationHandler(stuck, logger, {})({"A", "B"});
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_TRUE(logs[1].starts_with("настройки не сохранились: ")) << logs[1];
}

}  // namespace
}  // namespace zm::app
