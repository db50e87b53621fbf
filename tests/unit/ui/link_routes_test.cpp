// The one-button link routes of the local API over a real socket, with the
// pairing manager on fakes: each refusal has its own status and code.
#include <thread>

#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "pairing/manager.hpp"
#include "support/http_client.hpp"
#include "ui/server.hpp"
#include "unit/pairing/fakes.hpp"

namespace zm::ui {
namespace {

using namespace std::chrono_literals;
using pairing::testing::D;
using testing::HttpReply;

// The default Origin of call(), and the value the allow-origin header has to repeat.
const std::string kLK = "https://lk." + D;

// Puts a real server and a real pairing manager on one runtime and one config, with the outside
// world faked. Tests act as the cabinet page would, through HTTP requests with an Origin header.
class LinkRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    port = testing::FreePort();
    world.cfg->Update([&](config::Data& d) {
      d.UIPort = port;
      d.ExtraOrigins = {"http://localhost:5173"};  // a developer page without a developer server
    });
    // The confirmation window holds its answer until release is signalled and then declines. This
    // gives the test time to see the "asking" state, which would otherwise pass too quickly to
    // catch.
    world.window.hold = true;
    world.window.answer = desktop::AnswerDecline;
    rt.Start();
    manager = pairing::Manager::Make(world.MakeDeps(), rt.Executor());
    Deps deps;
    deps.Config = world.cfg;
    deps.Pairing = manager;
    server = Server::New(deps, rt.Executor());
    ASSERT_TRUE(server->Start());
  }
  void TearDown() override {
    // A test may end with the window still held, so it is released first and the pending question
    // can finish. The server stops next, while the runtime it runs on is still working.
    world.window.release.Signal();
    (void)server->Stop(2s);
    rt.Stop();
  }

  HttpReply call(std::string method, std::string target, std::string body = "", std::string origin = kLK) {
    return testing::Http(port, {method, target, {{"Host", "127.0.0.1:" + std::to_string(port)}, {"Origin", origin}}, body});
  }
  std::string offer(const std::string& id, const std::string& token = "link-1") {
    return json::Write(json::Object{{"requestId", id}, {"linkToken", token}});
  }
  // Each refusal must carry the allow-origin header as well: without it a browser hides the reply
  // from the page, which then could not tell one code from another.
  void expectRefusal(const HttpReply& r, int status, const std::string& code, const std::string& text) {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.body, json::Write(json::Object{{"code", code}, {"error", text}, {"ok", false}}) + "\n");
    EXPECT_TRUE(r.Has("access-control-allow-origin"));
  }

  // Declared first and so destroyed last, after the runtime and the manager that use it.
  pairing::testing::World world;
  Runtime rt{2};
  std::shared_ptr<pairing::Manager> manager;
  std::shared_ptr<Server> server;
  int port = 0;
};

TEST_F(LinkRoutes, BeginOfferStatusAndEveryRefusal) {
  HttpReply begun = call("POST", "/local/v1/link/begin");
  ASSERT_EQ(begun.status, 200) << begun.body;
  EXPECT_EQ(begun.Header("access-control-allow-origin"), kLK);
  EXPECT_EQ(begun.Header("cache-control"), "no-store");
  auto b = json::Parse(begun.body);
  ASSERT_TRUE(b);
  std::string id(b->at("requestId").as_string());
  // Finding the text at position 0 makes this a prefix check, which also fixes the order of the
  // first two fields.
  EXPECT_EQ(begun.body.find("{\"requestId\":\"" + id + "\",\"deviceId\":\""), 0u);
  EXPECT_EQ(b->at("challenge").as_string().size(), 64u);
  EXPECT_EQ(b->at("deviceName").as_string(), "Касса-1");

  HttpReply waiting = call("GET", "/local/v1/link/status?id=" + id);
  EXPECT_EQ(waiting.body, "{\"state\":\"waiting\"}\n");
  // An unknown or missing id is answered as expired, not as an error, so a page that polls needs
  // no separate case for it.
  EXPECT_EQ(call("GET", "/local/v1/link/status?id=other").body, "{\"state\":\"expired\"}\n");
  EXPECT_EQ(call("GET", "/local/v1/link/status").body, "{\"state\":\"expired\"}\n");

  expectRefusal(call("POST", "/local/v1/link/offer", offer("unknown")), 409, "unknown_request",
                "Запрос на подключение устарел");
  // This origin passes the guard through ExtraOrigins but has no server to link to, so it gets a
  // JSON refusal with a code instead of the bare "forbidden" a foreign page receives.
  expectRefusal(call("POST", "/local/v1/link/begin", "", "http://localhost:5173"), 403, "no_server",
                "Этой странице подключаться нельзя");
  // Nothing, plain text, an array, a number as the id and a 5000-character token all end in the
  // same 400, which has no code.
  const std::vector<std::string> bodies = {"", "не JSON", "[]", R"({"requestId":5})",
                                           "{\"linkToken\":\"" + std::string(5000, 'x') + "\"}"};
  for (const auto& bad : bodies) {
    HttpReply r = call("POST", "/local/v1/link/offer", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "{\"error\":\"запрос не разобран\",\"ok\":false}\n");
  }

  // The refused offers above did not use up the request: its id still works. The reply comes while
  // the window is still held, so a page learns the user's decision from status.
  HttpReply offered = call("POST", "/local/v1/link/offer", offer(id));
  EXPECT_EQ(offered.status, 200) << offered.body;
  EXPECT_EQ(offered.body, "{\"ok\":true}\n");
  EXPECT_EQ(call("GET", "/local/v1/link/status?id=" + id).body, "{\"state\":\"asking\"}\n");
  expectRefusal(call("POST", "/local/v1/link/begin"), 409, "busy", "Уже ждёт подтверждения в окне Мостина");

  world.window.release.Signal();  // "Не подключать"
  std::string state;
  // The decline is handled on the runtime's threads, so the state is polled, up to 200 times with
  // 10 ms pauses, about two seconds plus the requests themselves.
  for (int i = 0; i < 200 && state != "{\"state\":\"declined\"}\n"; ++i) {
    std::this_thread::sleep_for(10ms);
    state = call("GET", "/local/v1/link/status?id=" + id).body;
  }
  EXPECT_EQ(state, "{\"state\":\"declined\"}\n");
  expectRefusal(call("POST", "/local/v1/link/begin"), 429, "cooldown",
                "Только что выбрали «Не подключать». Попробуйте через полминуты");

  // The cooldown has only just begun, yet the answer is "remote": that check comes before the
  // cooldown.
  world.remote = true;
  expectRefusal(call("POST", "/local/v1/link/begin"), 409, "remote", "удалённый сеанс: подключение только кодом");
}

TEST_F(LinkRoutes, GuardsComeFirst) {
  EXPECT_EQ(call("GET", "/local/v1/link/begin").status, 405);
  EXPECT_EQ(call("POST", "/local/v1/link/status").status, 405);
  // The host matches but the port does not, and an origin is compared with its port, so this page
  // is foreign.
  HttpReply foreign = call("POST", "/local/v1/link/begin", "", "https://lk." + D + ":8443");
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body, "forbidden\n");
  HttpReply preflight = call("OPTIONS", "/local/v1/link/offer");
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.Header("access-control-allow-methods"), "POST, OPTIONS");
  // None of the requests above may get as far as the pairing server.
  EXPECT_TRUE(world.server_.made.empty());
}

}  // namespace
}  // namespace zm::ui
