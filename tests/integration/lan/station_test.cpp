// The station on loopback against terminals that behave and terminals that
// attack: every refusal is the station's own answer, nothing is printed and
// no claim is taken.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "lan/cert.hpp"
#include "lan/claims.hpp"
#include "lan/gate.hpp"
#include "lan/station.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"
#include "terminal-sim/terminal.hpp"

namespace zm::lan {
namespace {

using namespace std::chrono_literals;
using terminalsim::Incoming;
using terminalsim::Terminal;

constexpr char kSecret[] = "station-secret";
constexpr char kDevice[] = "dev-station";
constexpr int64_t kCompany = 7701;
constexpr char kScale[] = "scale-tcp:192.168.1.20:5001";
constexpr char kScale2[] = "scale-tcp:192.168.1.21:5001";

struct PrintedJob {
  std::string key, name, payload;
};

// Stands in for the printers. Session coroutines call it from runtime threads while the test
// thread sets the holds and reads the counters, so mu guards every field below. The counters only
// grow, so a wait for n means n calls since the fixture was built.
class FakeDevices : public Devices {
 public:
  // The call is counted before the hold and the job recorded after it. While held, WaitStarted(1)
  // can therefore succeed with Jobs() still empty.
  boost::asio::awaitable<Result<Duration>> Print(std::string key, std::string name, std::string payload) override {
    // A held printer keeps the job without blocking the session's strand.
    co_await held(started, hold);
    {
      std::lock_guard lk(mu);
      jobs.push_back({key, name, std::move(payload)});
      cv.notify_all();
    }
    // The failure comes after the job was recorded, so a broken printer still adds an entry to
    // Jobs(). The fixed 3 ms below lets tests compare the whole print.done text.
    if (key == "tcp:broken:9100") co_return Fail("принтер не найден или недоступен");
    co_return std::chrono::milliseconds(3);
  }
  boost::asio::awaitable<Result<json::Value>> Printers() override {
    // A held list keeps a terminal halfway through its hello.
    co_await held(listing, holdList);
    co_return json::Value(json::Array{json::Object{{"key", "tcp:10.0.0.7:9100"}, {"name", "Склад"}}});
  }
  json::Value Scales() override {
    return json::Array{json::Object{{"key", kScale}, {"name", "Весы 1"}}, json::Object{{"key", kScale2}, {"name", "Весы 2"}}};
  }

  // Counts the call, then waits while the test holds it.
  boost::asio::awaitable<void> held(int& calls, const bool& holding) {
    {
      // The lock ends before any co_await: a coroutine may resume on another thread, and a
      // std::mutex must be unlocked by the thread that locked it. Both reference parameters are
      // members of this object, so they stay valid while the call is suspended.
      std::lock_guard lk(mu);
      calls++;
      cv.notify_all();
    }
    for (;;) {
      {
        std::lock_guard lk(mu);
        if (!holding) break;
      }
      // A short timer polls the flag because waiting on the condition variable would block a
      // runtime thread that other sessions need. A release is noticed within about 5 ms.
      boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor, 5ms);
      co_await wait.async_wait(boost::asio::use_awaitable);
    }
  }

  void Hold(bool on) {
    std::lock_guard lk(mu);
    hold = on;
    cv.notify_all();
  }
  void HoldList(bool on) {
    std::lock_guard lk(mu);
    holdList = on;
  }
  bool WaitListing(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return listing >= n; });
  }
  // Hands out a copy, so the test can inspect it without the lock while printing goes on.
  std::vector<PrintedJob> Jobs() {
    std::lock_guard lk(mu);
    return jobs;
  }
  bool WaitJobs(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return jobs.size() >= n; });
  }
  bool WaitStarted(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return started >= n; });
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false, holdList = false;
  int started = 0, listing = 0;
  std::vector<PrintedJob> jobs;
};

// Scales whose events the test sends.
struct FakeScales {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<scales::EventChannel>> channels;
  int subscriptions = 0;

  // An unknown key is refused before it is counted. A later subscription to the same key replaces
  // the channel, so events go to the newest one. The unsubscribe callback does nothing and the
  // channel stays in the map, so Put still delivers into it after a terminal stops watching;
  // silence then is the station's doing.
  Result<scales::Subscription> Subscribe(const std::string& key) {
    if (key != kScale && key != kScale2) return Fail(scales::ErrUnknownScale);
    std::lock_guard lk(mu);
    ++subscriptions;
    auto ch = std::make_shared<scales::EventChannel>();
    channels[key] = ch;
    return scales::Subscription{ch, [] {}};
  }
  void Put(const std::string& key, scales::Event e) {
    std::shared_ptr<scales::EventChannel> ch;
    {
      std::lock_guard lk(mu);
      // The pointer is copied under the lock and used outside it. Indexing creates a null entry
      // for a key nobody has subscribed to, and such an event is dropped.
      ch = channels[key];
    }
    if (ch) ch->Put(std::make_shared<scales::Event>(std::move(e)));
  }
};

// Fixture with one running station. Tests make tickets with ticket(), come in through enter(), and
// change the binding with rebind(), which all work from the same identity.
class Station : public ::testing::Test {
 protected:
  void SetUp() override { start(true); }
  // Holds are released first, so no session is left waiting inside a fake when the server stops.
  // The server stops before the runtime that carries its coroutines, and it may be null if start()
  // failed early.
  void TearDown() override {
    devices->Hold(false);
    devices->HoldList(false);
    if (server) server->Stop(3s);
    runtime.Stop();
  }

  void start(bool allowLoopback) {
    auto cert = LoadOrCreateCert(dir.Path());
    ASSERT_TRUE(cert) << cert.error().Text();
    fingerprint = cert->Fingerprint;
    // The gate asks for the identity through a callback instead of keeping its own copy from here,
    // so a later rebind() reaches it without a new gate.
    gate = std::make_shared<Gate>(
        [this] {
          std::lock_guard lk(identityMu);
          return identity;
        },
        [this] { return now(); });
    Deps d;
    d.Gate = gate;
    d.Claims = claims;
    d.Scales = [this](const std::string& key) { return scalesHub.Subscribe(key); };
    d.Devices = devices;
    d.Logger = std::make_shared<Logger>([this](std::string_view s) {
      std::lock_guard lk(logMu);
      logs.emplace_back(s);
    });
    d.Info = [] { return Info{kDevice, "Склад-ПК", "1.5.0"}; };
    // The server gets monotonic time and the gate wall time, both shifted by the same skew, so
    // lock-outs and ticket expiry move forward together.
    d.Now = [this] { return MonoNow() + std::chrono::seconds(skew.load()); };
    d.AllowLoopback = allowLoopback;
    d.ListenAddress = "127.0.0.1";
    server = Server::New(std::move(d), runtime.Executor());
    auto port = server->Start(testing::FreePort(), cert->Cert);
    // Terminals use the port Start returned, not the free one suggested to it.
    ASSERT_TRUE(port) << port.error().Text();
    opts.Port = *port;
    opts.Fingerprint = fingerprint;
  }

  Time now() const { return WallNow() + std::chrono::seconds(skew.load()); }

  // Signs a ticket the way a cabinet would, with a key derived from the current identity's secret.
  // A negative life makes it already expired, and a connector names a computer other than this
  // one. The growing nonce keeps two tickets for the same terminal from looking like a replay; it
  // has no lock because only the test thread makes tickets.
  std::string ticket(std::string terminal = "tsd-1", std::chrono::seconds life = 5min, std::string connector = "") {
    Identity id;
    {
      std::lock_guard lk(identityMu);
      id = identity;
    }
    // Expiry is in whole seconds, rounded down: at second 100.7 a life of -1s gives 99.
    int64_t exp = std::chrono::floor<std::chrono::seconds>(now() + life).time_since_epoch().count();
    std::string claims = json::Write(json::Object{{"connectDeviceId", connector.empty() ? id.DeviceID : connector},
                                                  {"tsdDeviceId", terminal},
                                                  {"companyId", id.CompanyID},
                                                  {"exp", exp},
                                                  {"nonce", std::to_string(++nonce)}});
    return signToken(derivedKey(id.Secret, kTicketLabel), claims);
  }
  // The computer is linked anew, as the configuration tells the station.
  void rebind(Identity id) {
    {
      // The new identity is in place before the server is told, so whatever it looks up then is
      // current. The lock is dropped first because the gate's callback takes the same
      // non-recursive mutex.
      std::lock_guard lk(identityMu);
      identity = std::move(id);
    }
    server->BindingChanged();
  }

  // A failed connection is recorded as a test failure and returned as null, so callers check the
  // pointer before using it.
  std::unique_ptr<Terminal> connect(terminalsim::Options o) {
    auto t = Terminal::Connect(o);
    EXPECT_TRUE(t) << t.error().Text();
    return t ? std::move(*t) : nullptr;
  }
  std::unique_ptr<Terminal> connect() { return connect(opts); }

  // A terminal in: its hello answer.
  std::unique_ptr<Terminal> enter(std::string terminal = "tsd-1", Incoming* hello = nullptr, std::string name = "") {
    // A non-null result means the connection was made. A refused hello is reported by the EXPECT
    // below, yet the terminal is still returned.
    auto t = connect();
    if (!t) return nullptr;
    auto h = terminalsim::Hello(*t, ticket(terminal), "", name);
    EXPECT_TRUE(h && !h->Closed && h->Type() == "hello") << (h ? h->Text + h->CloseReason : h.error().Text());
    if (hello && h) *hello = *h;
    return t;
  }

  bool hasLog(std::string_view text) {
    std::lock_guard lk(logMu);
    for (const auto& l : logs)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // The station may write its line after the terminal has seen the close, so this polls for about
  // two seconds, 200 times 10 ms. hasLog looks once and suits loops that must not stall.
  bool logged(std::string_view text) {
    for (int i = 0; i < 200; ++i) {
      if (hasLog(text)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Declared first and so destroyed last, after the server and the fakes whose coroutines ran on
  // it. The constructor starts it, which is why SetUp can use its executor.
  Runtime runtime{2};
  testing::TempDir dir;
  std::string fingerprint;
  std::shared_ptr<Gate> gate;
  std::mutex identityMu;
  Identity identity{kSecret, kDevice, kCompany};
  std::shared_ptr<Claims> claims = std::make_shared<Claims>();
  std::shared_ptr<FakeDevices> devices = std::make_shared<FakeDevices>();
  FakeScales scalesHub;
  std::shared_ptr<Server> server;
  terminalsim::Options opts;
  // Atomic because the station's clock callbacks read it on runtime threads while the test
  // advances it.
  std::atomic<int64_t> skew{0};
  int nonce = 0;
  std::mutex logMu;
  std::vector<std::string> logs;

  void SetUpRuntime() { runtime.Start(); }

 public:
  Station() { runtime.Start(); }
};

// A missing key and a value that is not a string both give "", so a test that needs the key must
// check for a non-empty result.
std::string str(const json::Object& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().get_string()) : "";
}

TEST_F(Station, HelloAnswersWithInfoListsAndANewPass) {
  Incoming hello;
  auto t = enter("tsd-1", &hello);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Protocol(), "zenvir.lan.v1");
  // Forty characters end at the quote that opens the name's value, so this pins the first two keys
  // and their order.
  EXPECT_EQ(hello.Text.substr(0, 40), R"({"deviceId":"dev-station","deviceName":")");
  EXPECT_EQ(str(hello.Message, "version"), "1.5.0");
  EXPECT_EQ(hello.Message.at("printers").as_array().size(), 1u);
  EXPECT_EQ(hello.Message.at("scales").as_array().size(), 2u);
  std::string pass = str(hello.Message, "pass");
  ASSERT_FALSE(pass.empty());
  EXPECT_TRUE(logged("ТСД tsd-1 подключился с адреса 127.0.0.1"));
  t->Close();

  // Back with the pass, without asking for the subprotocol: a new pass again.
  auto o = opts;
  o.Protocol = "";
  auto again = connect(o);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Protocol(), "");
  auto h = terminalsim::Hello(*again, "", pass);
  ASSERT_TRUE(h && h->Type() == "hello") << (h ? h->Text : h.error().Text());
  EXPECT_FALSE(str(h->Message, "pass").empty());
}

// Everything an attacker on the LAN may try before or at hello.
TEST_F(Station, RefusesAttackersAtTheDoor) {
  std::string good = ticket("tsd-9");
  std::string used = ticket("tsd-8");
  ASSERT_TRUE(enter("tsd-8") != nullptr);  // spends nothing: enter() makes its own ticket
  auto spent = connect();
  ASSERT_TRUE(terminalsim::Hello(*spent, used, "")->Type() == "hello");
  // Admitting straight through the gate yields a properly signed pass without a terminal. Once the
  // terminal is revoked, that pass can fail for the revocation alone.
  auto admitted = gate->Admit(ticket("tsd-rev"), "");
  ASSERT_TRUE(admitted);
  gate->Revoke("tsd-rev");
  std::string tampered = good;
  // One bit changes before the dot while the part after it stays as it was, so the two no longer
  // match.
  tampered[tampered.find('.') - 2] ^= 1;

  // act sends the first frame and logText is how the station's log line must go on, which tells
  // apart refusals that look the same to the terminal.
  struct Case {
    const char* name;
    std::function<void(Terminal&)> act;
    std::string logText;
  };
  auto hello = [](std::string ticket, std::string pass) {
    return [ticket, pass](Terminal& t) {
      json::Object h{{"type", "hello"}, {"ticket", ticket}, {"pass", pass}};
      (void)t.Send(h);
    };
  };
  // Tickets are made when the table is built, but the clock gains 61 seconds per row. The tampered
  // ticket, in the fourth row, is used at about 183 seconds, still inside its five minutes, so its
  // refusal is not a matter of expiry. Keep such rows early. The tampered pass belongs to the
  // revoked terminal, yet the signature is the reason expected.
  std::vector<Case> cases = {
      {"expired ticket", hello(ticket("tsd-2", -1s), ""), "срок вышел"},
      {"ticket for another computer", hello(ticket("tsd-2", 5min, "dev-other"), ""), "выписан на другой Мостин"},
      {"replayed ticket", hello(used, ""), "билет уже использован"},
      {"tampered ticket", hello(tampered, ""), "подпись не сходится"},
      {"tampered pass", hello("", admitted->Pass.substr(0, admitted->Pass.size() - 2) + "AA"), "подпись не сходится"},
      {"pass of a revoked terminal", hello("", admitted->Pass), "ТСД отвязан от кабинета"},
      {"first message not hello",
       [](Terminal& t) { (void)t.Send(json::Object{{"type", "scales.watch"}, {"key", kScale}, {"on", true}}); },
       "первое сообщение не hello"},
      {"binary first", [](Terminal& t) { (void)t.SendBinary("SIZE 1\r\nPRINT 1\r\n"); }, "первое сообщение не hello"},
      {"malformed JSON", [](Terminal& t) { (void)t.SendText(R"({"type":"hello","ticket":)"); }, "первое сообщение не hello"},
      {"oversized hello", [&](Terminal& t) { (void)t.SendText(R"({"type":"hello","ticket":")" + std::string(70000, 'a') + "\"}"); },
       "нет первого сообщения"},
  };
  for (const auto& c : cases) {
    auto t = connect();
    ASSERT_TRUE(t) << c.name;
    c.act(*t);
    auto in = t->Read(10s);
    ASSERT_TRUE(in) << c.name;
    EXPECT_TRUE(in->Closed) << c.name << ": " << in->Text;
    // The oversized hello is excused from the code and reason checks; it must still end in a close
    // and leave its log line.
    if (c.logText != "нет первого сообщения") {
      EXPECT_EQ(in->CloseCode, 4001) << c.name;
      EXPECT_EQ(in->CloseReason, "вход не принят") << c.name;
    }
    EXPECT_TRUE(logged(std::string("ТСД с адреса 127.0.0.1 не вошёл: ") + c.logText)) << c.name;
    skew += 61;  // keeps the lock-out out of this table
  }
  // Refused before the upgrade.
  auto o = opts;
  o.Origin = "http://192.168.1.50";
  auto browser = Terminal::Connect(o);
  ASSERT_FALSE(browser);
  ASSERT_TRUE(browser.error().As<terminalsim::Refused>());
  EXPECT_EQ(browser.error().As<terminalsim::Refused>()->Status, 403);
  EXPECT_EQ(browser.error().As<terminalsim::Refused>()->Body, "вход не для страниц браузера\n");
  o = opts;
  o.Path = "/lan/v1/other";
  auto wrongPath = Terminal::Connect(o);
  ASSERT_FALSE(wrongPath);
  EXPECT_EQ(wrongPath.error().As<terminalsim::Refused>()->Status, 404);
  EXPECT_TRUE(devices->Jobs().empty());
}

TEST_F(Station, SilentTerminalIsTurnedAwayAfterFiveSeconds) {
  auto t = connect();
  ASSERT_TRUE(t);
  // Taken after connecting, when the station's five seconds are already running, so the lower
  // bound is 4.5 seconds. This wait is in real time, with no skew.
  auto started = std::chrono::steady_clock::now();
  auto in = t->Read(10s);
  ASSERT_TRUE(in);
  EXPECT_TRUE(in->Closed);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4500ms);
  EXPECT_EQ(in->CloseCode, 4001) << in->CloseReason;
  EXPECT_EQ(in->CloseReason, "вход не принят");
  EXPECT_TRUE(logged("не вошёл: нет первого сообщения: время ожидания истекло"));
}

// A few hosts that connect and then say nothing, before TLS and after the
// upgrade, leave a real terminal its way in.
TEST_F(Station, IdleHostsDoNotLockTerminalsOut) {
  // Never run, since the sockets are used synchronously, but it must outlive them and so is
  // declared before them.
  boost::asio::io_context io;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> silent;
  for (int host = 2; host < 18; ++host) {
    for (int i = 0; i < 4; ++i) {
      auto s = std::make_unique<boost::asio::ip::tcp::socket>(io);
      s->open(boost::asio::ip::tcp::v4());
      s->bind({boost::asio::ip::make_address("127.0.0." + std::to_string(host)), 0});
      s->connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(opts.Port)});
      silent.push_back(std::move(s));
    }
  }
  std::vector<std::unique_ptr<Terminal>> mute;  // upgraded, never a hello
  // Eight more hosts finish the upgrade and stop there. Each has its own address, so they do not
  // count as one busy host.
  for (int host = 20; host < 28; ++host) {
    auto o = opts;
    o.Bind = "127.0.0." + std::to_string(host);
    mute.push_back(connect(o));
    ASSERT_TRUE(mute.back()) << o.Bind;
  }
  Incoming hello;
  auto t = enter("tsd-real", &hello);
  ASSERT_TRUE(t);
  EXPECT_EQ(hello.Type(), "hello");
  // The station made room by dropping the longest-waiting stranger.
  auto dropped = mute.front()->Read(2s);
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(dropped->Closed);
  EXPECT_TRUE(logged("станция на ТСД: слишком много подключений без входа"));
  // Held to the end of the test, so it must come after the logged() call above, which locks the
  // same mutex.
  std::lock_guard lk(logMu);
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                          [](const std::string& l) { return l.find("слишком много подключений без входа") != std::string::npos; }),
            1)
      << "one line, not one per dropped connection";
}

TEST_F(Station, HelloFloodLocksTheHostOut) {
  // Folds an attempt into one number: the HTTP status if refused before the upgrade, the close
  // code if the hello was judged, and -1 or -2 if neither happened. So 4001 means the station
  // still listened and 429 that it no longer did.
  auto fail = [&] {
    auto t = Terminal::Connect(opts);
    if (!t) return t.error().As<terminalsim::Refused>() ? t.error().As<terminalsim::Refused>()->Status : -1;
    (void)(*t)->Send(json::Object{{"type", "hello"}, {"ticket", ticket("tsd-x", -10s)}});
    auto in = (*t)->Read(5s);
    return in && in->Closed ? in->CloseCode : -2;
  };
  // Five failures are heard out and the sixth attempt is stopped at the door.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(fail(), 4001) << i;
  EXPECT_EQ(fail(), 429);
  auto refused = Terminal::Connect(opts);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().As<terminalsim::Refused>()->Body, "слишком много неудачных попыток, подождите минуту\n");
  // 61 seconds clear the one-minute lock but not the record of failures: a single new failure
  // locks the host again, where the first lock took five.
  skew += 61;
  EXPECT_EQ(fail(), 4001) << "after the minute one more try";
  EXPECT_EQ(fail(), 429) << "and the host is locked again";
  skew += 61;
  ASSERT_TRUE(enter("tsd-ok") != nullptr);  // a success forgets the failures
  // Had the earlier failures still counted, a 429 would show up before the fifth of these.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(fail(), 4001) << i;
}

TEST_F(Station, NinthTerminalIsRefused) {
  std::vector<std::unique_ptr<Terminal>> in;
  for (int i = 0; i < 8; ++i) {
    in.push_back(enter("tsd-" + std::to_string(i)));
    ASSERT_TRUE(in.back());
  }
  // Refused during the connection itself, so the ninth terminal never gets to send a hello.
  auto ninth = Terminal::Connect(opts);
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error().As<terminalsim::Refused>()->Status, 503);
  EXPECT_EQ(ninth.error().As<terminalsim::Refused>()->Body, "к этому компьютеру уже подключено 8 ТСД\n");
  in[3]->Close();
  // The station notices the close on its own threads, so the test waits up to two seconds for the
  // count to fall before trying the free place.
  for (int i = 0; i < 100 && server->Connected() > 7; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(enter("tsd-new") != nullptr);
}

TEST_F(Station, PrintAnnouncementsAndLimits) {
  auto t = enter();
  ASSERT_TRUE(t);
  // An empty printer leaves the key out altogether. ASSERT inside a lambda returns from the lambda
  // alone, so the test body carries on after a failed send.
  auto begin = [&](std::string id, std::string printer) {
    json::Object m{{"type", "print.begin"}, {"id", id}, {"name", "Этикетка"}};
    if (!printer.empty()) m["printerKey"] = printer;
    ASSERT_TRUE(t->Send(m));
  };
  // Garbage and stray frames are ignored; the terminal stays.
  ASSERT_TRUE(t->SendText("not json"));
  // An id that is a number, not a string, gets no answer at all, unlike the missing printer below,
  // which has an id to reply to.
  ASSERT_TRUE(t->SendText(R"({"type":"print.begin","id":5})"));
  ASSERT_TRUE(t->SendBinary("stray"));
  begin("no-printer", "");
  auto failed = t->Expect("print.failed", 5s);
  ASSERT_TRUE(failed && !failed->Closed);
  EXPECT_EQ(failed->Text, R"({"error":"нет номера задания или принтера","id":"no-printer","type":"print.failed"})");
  // A refused announcement leaves nothing pending, so this frame has no job to belong to.
  ASSERT_TRUE(t->SendBinary("ignored too"));

  begin("first", "tcp:10.0.0.7:9100");
  begin("second", "tcp:10.0.0.7:9100");
  // One announcement is pending at a time and the later replaces the earlier, so these bytes go to
  // "second" and "first" is never answered. The size is exactly 4 * 1024 * 1024 bytes, the largest
  // label accepted; the next frame has no announcement left and is ignored.
  ASSERT_TRUE(t->SendBinary(std::string(4194304, 'x')));
  ASSERT_TRUE(t->SendBinary("after"));
  auto done = t->Expect("print.done", 10s);
  ASSERT_TRUE(done && !done->Closed);
  EXPECT_EQ(done->Text, R"({"durationMs":3,"id":"second","type":"print.done"})");

  begin("big", "tcp:10.0.0.7:9100");
  // One byte over the limit fails the job, but the terminal stays connected.
  ASSERT_TRUE(t->SendBinary(std::string(4194305, 'x')));
  failed = t->Expect("print.failed", 5s);
  ASSERT_TRUE(failed && !failed->Closed);
  EXPECT_EQ(str(failed->Message, "error"), "этикетка больше 4 МБ");
  begin("empty", "tcp:10.0.0.7:9100");
  // An empty frame still uses up its announcement and is answered with a failure.
  ASSERT_TRUE(t->SendBinary(""));
  failed = t->Expect("print.failed", 5s);
  EXPECT_EQ(str(failed->Message, "error"), "нет потока команд принтера");
  begin("broken", "tcp:broken:9100");
  ASSERT_TRUE(t->SendBinary("x"));
  failed = t->Expect("print.failed", 5s);
  EXPECT_EQ(failed->Text, R"({"error":"принтер не найден или недоступен","id":"broken","type":"print.failed"})");

  auto jobs = devices->Jobs();
  // The two are "second" and "broken", which the fake records before failing. The oversized and
  // empty labels never reached the printer.
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].payload.size(), 4194304u);
  EXPECT_EQ(jobs[0].name, "Этикетка");

  // Past the read limit the connection ends.
  begin("huge", "tcp:10.0.0.7:9100");
  (void)t->SendBinary(std::string(4198401, 'x'));
  // No message has the type "never", so Expect runs on until the close. This frame is 4097 bytes
  // over the label limit, and unlike "big" it costs the terminal its connection.
  auto closed = t->Expect("never", 10s);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->Closed);
  EXPECT_EQ(devices->Jobs().size(), 2u);
}

TEST_F(Station, PrintQueueHoldsEightWaitingJobs) {
  auto t = enter();
  ASSERT_TRUE(t);
  devices->Hold(true);
  for (int i = 1; i <= 10; ++i) {
    ASSERT_TRUE(t->Send(json::Object{{"type", "print.begin"}, {"id", "j" + std::to_string(i)}, {"printerKey", "tcp:10.0.0.7:9100"}}));
    ASSERT_TRUE(t->SendBinary("job " + std::to_string(i)));
    // Waiting until the first job is with the printer takes it out of the queue. Then j2 to j9
    // fill the eight places and j10 is refused; without the wait j1 could still hold a place and
    // j9 would be refused as well.
    if (i == 1) {
      ASSERT_TRUE(devices->WaitStarted(1));
    }
  }
  auto failed = t->Expect("print.failed", 5s);
  ASSERT_TRUE(failed && !failed->Closed);
  EXPECT_EQ(failed->Text, R"({"error":"очередь печати занята","id":"j10","type":"print.failed"})");
  devices->Hold(false);
  // Nine jobs come through: the one being printed and the eight that waited.
  ASSERT_TRUE(devices->WaitJobs(9));
  auto jobs = devices->Jobs();
  ASSERT_EQ(jobs.size(), 9u);
  for (size_t i = 0; i < jobs.size(); ++i) EXPECT_EQ(jobs[i].payload, "job " + std::to_string(i + 1)) << "in order";
}

TEST_F(Station, WatchClaimAndRevoke) {
  // The names given at hello matter here, because claim messages tell the other side who holds the
  // scale by them.
  auto a = enter("tsd-a", nullptr, "Склад 1");
  auto b = enter("tsd-b", nullptr, "Касса");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->Send(json::Object{{"type", "scales.watch"}, {"key", kScale}, {"on", true}}));
  ASSERT_TRUE(a->Send(json::Object{{"type", "scales.watch"}, {"key", kScale}, {"on", true}}));
  ASSERT_TRUE(a->Send(json::Object{{"type", "scales.watch"}, {"key", "scale-tcp:unknown:1"}, {"on", true}}));
  auto unknown = a->Expect("scales.state", 5s);
  ASSERT_TRUE(unknown && !unknown->Closed);
  EXPECT_EQ(unknown->Text, R"({"error":"весы не найдены в настройках","key":"scale-tcp:unknown:1","state":"offline","type":"scales.state"})");
  // The answer about the unknown scale was to the third message, so both watches before it have
  // been handled and the count is settled.
  EXPECT_EQ(scalesHub.subscriptions, 1) << "watching twice subscribes once";

  // One event becomes two messages: the state, since it changed, and then the reading with its
  // first sequence number.
  scalesHub.Put(kScale, {"online", "", "", scales::Reading{1250, true, false, false, 0, false}});
  auto state = a->Expect("scales.state", 5s);
  EXPECT_EQ(state->Text, R"({"error":"","key":"scale-tcp:192.168.1.20:5001","state":"online","type":"scales.state"})");
  auto reading = a->Expect("scales.reading", 5s);
  EXPECT_EQ(reading->Text,
            R"({"key":"scale-tcp:192.168.1.20:5001","overload":false,"seq":1,"stable":true,"tare":false,"tareWeight":0,"type":"scales.reading","weight":1250,"zero":false})");

  // Claims: B learns who holds the scale, takes it over, A is told.
  ASSERT_TRUE(a->Send(json::Object{{"type", "scales.claim"}, {"key", kScale}}));
  EXPECT_EQ(a->Expect("claim.granted", 5s)->Text, R"({"key":"scale-tcp:192.168.1.20:5001","type":"claim.granted"})");
  ASSERT_TRUE(b->Send(json::Object{{"type", "scales.claim"}, {"key", kScale}}));
  EXPECT_EQ(str(b->Expect("claim.taken", 5s)->Message, "by"), "Склад 1");
  ASSERT_TRUE(b->Send(json::Object{{"type", "scales.claim"}, {"key", kScale}, {"take", true}}));
  EXPECT_TRUE(b->Expect("claim.granted", 5s));
  EXPECT_EQ(str(a->Expect("claim.lost", 5s)->Message, "by"), "Касса");
  // A made-up key takes no claim.
  ASSERT_TRUE(b->Send(json::Object{{"type", "scales.claim"}, {"key", "made-up"}}));
  EXPECT_EQ(str(b->Expect("scales.state", 5s)->Message, "error"), "весы не найдены в настройках");
  // Asking the shared Claims directly under another id shows that the refused request left nobody
  // holding the key.
  EXPECT_TRUE(claims->Claim("made-up", "other", "Другой", false, nullptr).granted);

  // Watch off: nothing more for that key.
  ASSERT_TRUE(a->Send(json::Object{{"type", "scales.watch"}, {"key", kScale}, {"on", false}}));
  ASSERT_TRUE(a->Send(json::Object{{"type", "scales.claim"}, {"key", kScale2}}));
  EXPECT_TRUE(a->Expect("claim.granted", 5s));  // the watch-off was handled before this
  // The fake still has a channel for this key, so the event is really sent. A read that times out
  // is the expected result, since Read then returns an error.
  scalesHub.Put(kScale, {"online", "", "", scales::Reading{1300, true}});
  auto quiet = a->Read(300ms);
  EXPECT_FALSE(quiet) << quiet->Text;

  // The cabinet unlinks B: its socket closes with 4003, its claim goes.
  server->Revoke("tsd-b");
  auto closed = b->Expect("never", 5s);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->Closed);
  EXPECT_EQ(closed->CloseCode, 4003);
  EXPECT_EQ(closed->CloseReason, "ТСД отвязан от кабинета");
  EXPECT_TRUE(logged("ТСД tsd-b отвязан от кабинета: сокет закрыт"));
  // The claim may be released a little after the socket closes, so this retries for up to two
  // seconds. The try that succeeds makes "probe" the holder, which the next line confirms by
  // asking as someone else.
  for (int i = 0; i < 100 && !claims->Claim(kScale, "probe", "Проба", false, nullptr).granted; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(claims->Claim(kScale, "probe2", "Проба 2", false, nullptr).holder, "Проба");
  auto back = connect();
  // The ticket is fresh and correctly signed, so the refusal shows that revocation blocks new
  // tickets for this terminal as well as its old pass.
  auto h = terminalsim::Hello(*back, ticket("tsd-b"), "");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->CloseCode, 4001);
}

// A new binding (or none) sends away every terminal let in under the old
// one, also one halfway through its hello, and their passes open nothing.
TEST_F(Station, TerminalsLeaveWithTheBinding) {
  Incoming hello;
  auto a = enter("tsd-a", &hello);
  ASSERT_TRUE(a);
  std::string pass = str(hello.Message, "pass");
  // Set after the first terminal is in, so just the second one is stopped partway.
  devices->HoldList(true);
  auto b = connect();
  // Sent by hand because terminalsim::Hello would wait for an answer that the held printer list
  // keeps back.
  ASSERT_TRUE(b && b->Send(json::Object{{"type", "hello"}, {"ticket", ticket("tsd-b")}}));
  // The first listing was for tsd-a's hello, so the second means tsd-b has been admitted under the
  // old binding and is waiting for its answer.
  ASSERT_TRUE(devices->WaitListing(2)) << "b is past the gate";

  rebind({"new-secret", "dev-new", kCompany});
  auto gone = a->Expect("never", 5s);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->Closed);
  EXPECT_EQ(gone->CloseCode, 4003);
  EXPECT_EQ(gone->CloseReason, "ТСД отвязан от кабинета");
  // The binding changed while this hello was waiting, so once released it must end in 4003 and not
  // in a hello answer.
  devices->HoldList(false);
  auto late = b->Expect("never", 5s);
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->Closed);
  EXPECT_EQ(late->CloseCode, 4003);
  // Sessions finish on the station's threads after the terminals see the close, so the count is
  // polled before it is checked.
  for (int i = 0; i < 100 && server->Connected() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server->Connected(), 0u);
  // The count is 1 because tsd-b had not finished its hello when the binding changed.
  EXPECT_TRUE(logged("станция на ТСД: привязка к кабинету сменилась, отключено ТСД: 1"));

  auto back = connect();
  ASSERT_TRUE(back);
  auto refused = terminalsim::Hello(*back, "", pass);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->CloseCode, 4001);
  // ticket() reads the identity afresh, so this one is signed with the new secret, while the old
  // pass was not.
  EXPECT_TRUE(enter("tsd-a") != nullptr) << "a ticket of the new binding";

  // Unlinked: nobody gets in.
  rebind({"", "dev-new", 0});
  // Connecting still works without a binding; the refusal comes at the hello.
  auto none = connect();
  ASSERT_TRUE(none);
  refused = terminalsim::Hello(*none, ticket("tsd-c"), "");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->CloseCode, 4001);
  EXPECT_TRUE(logged("не вошёл: выписан на другой Мостин"));
}

// A terminal that never reads neither stalls the others nor keeps the
// station's memory: its queue is bounded and its writes time out.
TEST_F(Station, SlowReaderDoesNotStallOthers) {
  auto o = opts;
  auto slow = enter("tsd-slow");
  auto fast = enter("tsd-fast");
  ASSERT_TRUE(slow && fast);
  // The terminals watch different scales, so the fast one's readings are not mixed with the flood
  // meant for the slow one.
  ASSERT_TRUE(slow->Send(json::Object{{"type", "scales.watch"}, {"key", kScale}, {"on", true}}));
  ASSERT_TRUE(fast->Send(json::Object{{"type", "scales.watch"}, {"key", kScale2}, {"on", true}}));
  // Events for a scale without a subscription are dropped by the fake, so both watches get time to
  // take hold first.
  std::this_thread::sleep_for(200ms);
  // Large state changes fill the slow terminal's socket; it reads nothing.
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    for (int i = 0; !stop; ++i) {
      // The text alternates between 60000 letters a and 60000 letters b, so each event differs
      // from the one before it and counts as a state change.
      scalesHub.Put(kScale, {"offline", std::string(60000, 'a' + i % 2), "", std::nullopt});
      scalesHub.Put(kScale2, {"online", "", "", scales::Reading{i, true}});
      std::this_thread::sleep_for(2ms);
    }
  });
  auto started = std::chrono::steady_clock::now();
  int readings = 0;
  // Reading here also keeps the fast terminal drained. The loop ends once the slow terminal's
  // departure is logged, or after 12 seconds.
  while (std::chrono::steady_clock::now() - started < 12s && !hasLog("ТСД tsd-slow отключился")) {
    auto in = fast->Read(100ms);
    if (in && in->Type() == "scales.reading") ++readings;
  }
  // The thread is stopped and joined before any ASSERT can leave the test, since destroying a
  // joinable std::thread terminates the process.
  stop = true;
  flood.join();
  EXPECT_TRUE(hasLog("ТСД tsd-slow отключился")) << "the slow terminal's writes time out";
  EXPECT_GT(readings, 100) << "the fast terminal kept getting readings";
  auto gone = slow->Expect("never", 30s);  // everything buffered, then the close
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->Closed);
  // Just the fast terminal remains.
  EXPECT_EQ(server->Connected(), 1u);
}

TEST(StationDoor, PeerRules) {
  struct Case {
    const char* host;
    bool loopback, allowed;
  };
  const Case cases[] = {
      {"192.168.0.20", false, true}, {"10.1.2.3", false, true},    {"172.16.0.1", false, true},
      {"172.31.255.255", false, true}, {"172.32.0.1", false, false}, {"169.254.1.5", false, false},
      {"8.8.8.8", false, false},     {"127.0.0.1", false, false},  {"127.0.0.1", true, true},
      {"::ffff:192.168.1.2", false, true}, {"::ffff:127.0.0.1", false, false}, {"fd00::1", false, true},
      {"fe80::1", false, false},     {"::1", true, true},          {"not an address", true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(allowedPeer(c.host, c.loopback), c.allowed) << c.host;
}

}  // namespace
}  // namespace zm::lan
