// Callers that never finish their request: refused from the head where the
// answer is a refusal anyway, ended at their deadlines, and never more
// connections than the server's slots. Also the page opening off the I/O
// thread.
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "core/runtime.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"
#include "ui/connection_slots.hpp"
#include "ui/server.hpp"

namespace zm::ui {
namespace {

using namespace std::chrono_literals;
using testing::FirstAnswer;
using testing::SendRaw;

TEST(ConnectionSlots, TheLongestWaitingMakesRoomAndBusyOnesStay) {
  auto parent = Scope::Make();
  auto slots = ConnectionSlots::Make(2);
  auto a = slots->Enter(parent), b = slots->Enter(parent);
  ASSERT_TRUE(a.slot && b.slot);
  EXPECT_FALSE(a.madeRoom || b.madeRoom);
  b.slot->Waiting(false);  // b is answering

  auto c = slots->Enter(parent);
  ASSERT_TRUE(c.slot);
  EXPECT_TRUE(c.madeRoom);
  EXPECT_TRUE(a.slot->Dropped()->IsCancelled());
  EXPECT_FALSE(b.slot->Dropped()->IsCancelled());
  a.slot.reset();  // a dropped connection's end frees nothing twice
  EXPECT_EQ(slots->Open(), 2u);

  // Back to waiting after an answer: at the end of the line.
  c.slot->Waiting(false);
  c.slot->Waiting(true);
  b.slot->Waiting(true);
  auto d = slots->Enter(parent);
  EXPECT_TRUE(c.slot->Dropped()->IsCancelled());
  EXPECT_FALSE(b.slot->Dropped()->IsCancelled());
  c.slot.reset();

  // Everyone busy: the newcomer is turned away.
  b.slot->Waiting(false);
  d.slot->Waiting(false);
  auto e = slots->Enter(parent);
  EXPECT_FALSE(e.slot);
  EXPECT_EQ(slots->Open(), 2u);
  b.slot.reset();
  auto f = slots->Enter(parent);
  EXPECT_TRUE(f.slot);
  EXPECT_FALSE(f.madeRoom);

  parent->Cancel();
  EXPECT_TRUE(f.slot->Dropped()->IsCancelled());
}

class Connections : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = config::Config::LoadFrom(dir / "config.json", {nullptr, "host"});
    ASSERT_TRUE(c);
    cfg = std::move(*c);
    port = testing::FreePort();
    cfg->Update([&](config::Data& d) {
      d.UIPort = port;
      d.ExtraOrigins = {kCabinet};
    });
    token = cfg->Snapshot().UIToken;
    // One I/O thread: a handler that blocked it would stop every other request.
    rt.Start();
  }
  void TearDown() override {
    if (server) (void)server->Stop(200ms);
    rt.Stop();
  }
  void start(Limits limits) {
    Deps deps;
    deps.Config = cfg;
    deps.Logger = std::make_shared<Logger>([this](std::string_view line) {
      std::lock_guard lk(mu);
      lines.emplace_back(line);
    });
    // An update check that lasts until the server stops: a busy connection.
    deps.CheckUpdate = [](ScopePtr scope) -> boost::asio::awaitable<Result<std::string>> {
      co_await SleepFor(scope, 60s);
      co_return std::string("нет обновлений");
    };
    deps.OpenPage = [this](const std::string& url) { return open(url); };
    server = Server::New(deps, rt.Executor(), limits);
    ASSERT_TRUE(server->Start());
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  // A request head that declares a body of that many bytes.
  std::string head(const std::string& line, const std::string& headers, size_t declared, std::string hostHeader = "") {
    if (hostHeader.empty()) hostHeader = host();
    return line + " HTTP/1.1\r\nHost: " + hostHeader + "\r\n" + headers + "Content-Length: " + std::to_string(declared) +
           "\r\n\r\n";
  }
  std::string post(const std::string& path, const std::string& headers, size_t declared) {
    return head("POST " + path, headers, declared);
  }
  int connect() {
    int fd = testing::ConnectTo(port);
    fds.push_back(fd);
    return fd;
  }
  bool logged(const std::string& part) {
    std::lock_guard lk(mu);
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  ~Connections() override {
    for (int fd : fds) testing::CloseSocket(fd);
  }

  const std::string kCabinet = "http://localhost:5173";
  testing::TempDir dir;
  std::shared_ptr<config::Config> cfg;
  Runtime rt{1};
  std::shared_ptr<Server> server;
  int port = 0;
  std::string token;
  std::vector<int> fds;
  std::mutex mu;
  std::vector<std::string> lines;
  std::function<Result<void>(const std::string&)> open = [](const std::string&) { return Ok(); };
};

// The body is never sent: a request the answer refuses anyway is answered at
// once, whatever the body's deadline.
TEST_F(Connections, RefusedFromTheHeadAlone) {
  start({.head = 5s, .body = 60s});
  const std::string cookie = "Cookie: tmp_token=" + token + "\r\n";
  struct Case {
    const char* name;
    std::string head;
    int status;
  };
  const Case cases[] = {
      {"no token", post("/api/support", "", 100), 403},
      {"token from a foreign page", post("/api/support", cookie + "Origin: https://evil.example\r\n", 100), 403},
      {"cabinet route from a foreign origin", post("/local/v1/link/offer", "Origin: https://evil.example\r\n", 100), 403},
      {"cabinet route by a foreign host", head("POST /local/v1/open", "Origin: " + kCabinet + "\r\n", 10, "evil.example"), 403},
      {"wrong method", head("PUT /local/v1/open", "Origin: " + kCabinet + "\r\n", 10), 405},
      {"unknown path", head("GET /nothing", "", 100), 404},
      {"the page without a token", head("GET /", "", 100), 403},
  };
  for (const auto& c : cases) {
    auto r = FirstAnswer(connect(), c.head, 3s);
    EXPECT_EQ(r.Status(), c.status) << c.name << ": " << r.bytes;
    EXPECT_LT(r.after, 2s) << c.name;
  }
}

TEST_F(Connections, RequestsThatNeverArriveEndAtTheirDeadlines) {
  start({.head = 300ms, .body = 300ms});
  const std::string allowed = post("/api/support", "X-Token: " + token + "\r\n", 100);
  struct Case {
    const char* name;
    std::string sent;
  };
  const Case cases[] = {
      {"nothing sent", ""},
      {"half a head", "POST /api/support HTTP/1.1\r\nHost: "},
      {"a head whose body never comes", allowed},
      {"half the body", allowed + std::string(50, '{')},
  };
  for (const auto& c : cases) {
    auto r = SendRaw(connect(), c.sent, 5s);
    EXPECT_TRUE(r.closed) << c.name;
    EXPECT_EQ(r.bytes, "") << c.name;
    EXPECT_GE(r.after, 250ms) << c.name;
    EXPECT_LT(r.after, 3s) << c.name;
  }
  // A whole request within the deadlines is answered as ever.
  auto whole = FirstAnswer(connect(), post("/api/support", "X-Token: " + token + "\r\n", 2) + "{}", 3s);
  EXPECT_EQ(whole.Status(), 501) << whole.bytes;  // past the guard: delivery is not set up here
}

TEST_F(Connections, SilentCallersMakeRoomAndBusyOnesTurnNewcomersAway) {
  start({.head = 60s, .body = 60s, .connections = 3});
  int first = connect();
  connect();
  connect();
  std::this_thread::sleep_for(100ms);  // all three accepted and waiting
  auto answered = FirstAnswer(connect(), "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n", 3s);
  EXPECT_EQ(answered.Status(), 200);
  EXPECT_TRUE(SendRaw(first, "", 3s).closed);  // the one waiting longest made room
  EXPECT_TRUE(logged("страница настроек: открыто соединений: 3; самое давнее, что ждало запроса, закрыто"));

  // Three update checks that last: nothing waits, a newcomer goes unanswered.
  const std::string check = post("/api/update", "X-Token: " + token + "\r\n", 0);
  for (int i = 0; i < 3; ++i) SendRaw(connect(), check, 50ms);
  std::this_thread::sleep_for(100ms);
  auto turnedAway = SendRaw(connect(), "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n", 3s);
  EXPECT_TRUE(turnedAway.closed);
  EXPECT_EQ(turnedAway.bytes, "");
  EXPECT_TRUE(logged("страница настроек: открыто соединений: 3, все заняты запросами; новое закрыто"));
}

// The cabinet asks for the page and no browser opens: said as a failure.
TEST_F(Connections, APageThatCannotOpenIsAFailure) {
  open = [](const std::string&) -> Result<void> { return Fail("не найдена программа, которая открывает ссылки"); };
  start({});
  auto r = testing::Http(port, {"POST", "/local/v1/open", {{"Host", host()}, {"Origin", kCabinet}}, "{}"});
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "{\"error\":\"Не удалось открыть браузер. Откройте Мостин значком в трее\",\"ok\":false}\n");
  EXPECT_TRUE(logged("не удалось открыть браузер: не найдена программа, которая открывает ссылки"));
}

// While the opener waits for the system's answer, the server goes on serving.
TEST_F(Connections, WaitingForTheOpenerHoldsNoIOThread) {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, released = false;
  open = [&](const std::string&) {
    std::unique_lock lk(m);
    entered = true;
    cv.notify_all();
    cv.wait_for(lk, 10s, [&] { return released; });
    return Ok();
  };
  start({});
  testing::HttpReply opened;
  std::thread opening([&] {
    opened = testing::Http(port, {"POST", "/local/v1/open", {{"Host", host()}, {"Origin", kCabinet}}, "{}"});
  });
  {
    std::unique_lock lk(m);
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return entered; }));
  }
  auto info = FirstAnswer(connect(), "GET /local/v1/info HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: " + kCabinet + "\r\n\r\n", 3s);
  EXPECT_EQ(info.Status(), 200);
  {
    std::lock_guard lk(m);
    EXPECT_FALSE(released);
    released = true;
    cv.notify_all();
  }
  opening.join();
  EXPECT_EQ(opened.status, 200);
  EXPECT_EQ(opened.body, "{\"ok\":true}\n");
}

}  // namespace
}  // namespace zm::ui
