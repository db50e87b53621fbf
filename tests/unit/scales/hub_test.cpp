/*
 * Tests the hub that shares one conversation with a scale among several subscribers. The fixture's
 * hub opens links through fakeOpen, which hands out a ScriptLink whose answers come from
 * FakeScale, so a test steers the scale by changing that object's fields while the conversation
 * runs. Time moves in steps the test chooses, and results are read from the event channels, the
 * log and the list of opened modes. The last tests need no hub and check the texts that explain
 * errors to the user.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "scales/hub.hpp"
#include "sim_time.hpp"
#include "support/temp_dir.hpp"

namespace zm::scales {
namespace {

using namespace testing;
namespace asio = boost::asio;

// A scale on the other end of the hub's links, speaking MERTECH over TCP
// or CAS CL on a serial port.
struct FakeScale {
  int64_t weight = 1000;
  bool silent = false;
  int silentWeighs = 0;     // the next weighings get no answer
  std::string answersAt;    // serial: the one mode it answers at ("" = every mode)
  std::string noiseAt;      // serial: a mode at which only noise comes
  std::optional<Error> openError;
  // Copied to a link when it opens; to stall a link already open, a test sets link->hold.
  std::shared_ptr<Waiters> hold;    // reads on new links wait for it
  std::vector<std::string> opened;  // the mode of every link opened
  std::shared_ptr<ScriptLink> link;

  std::vector<Bytes> answer(const std::string& mode, const Bytes& req) {
    // At the wrong line mode the scale is mute, or sends noise if this is noiseAt. With answersAt
    // empty, noiseAt has no effect.
    if (!answersAt.empty() && mode != answersAt) return mode == noiseAt ? std::vector<Bytes>{B("~~~~")} : std::vector<Bytes>{};
    // A MERTECH frame has its command at offset 7; a CAS request has its command letter at offset
    // 1 and a zero length byte at 7, so it cannot pass for a MERTECH weighing.
    bool weighing = req[1] == 'N' || req[7] == 0x41;
    // Short-circuiting lowers the counter on weighings alone; a request for the model is still
    // answered while silentWeighs is above zero, unless silent is set.
    if (silent || (weighing && silentWeighs > 0 && silentWeighs--)) return {};
    if (req[0] == 'R')
      return {req[1] == 'V' ? casFrame('W', 'V', Bytes(16, 0)) : casFrame('W', 'N', casStateData({.weightRaw = weight}))};
    if (req[7] == 0x17) return {mertechFrame(0x17, 0, B({0, 0}) + B(R"({"scaleModel":"M-ER 725"})"))};
    return {mertechFrame(0x41, 0, mertechWeight(weight, 0, 1))};
  }
};

asio::awaitable<Result<std::shared_ptr<Link>>> fakeOpen(std::shared_ptr<FakeScale> fs, SerialMode mode) {
  std::string text = mode.Baud ? mode.Text() : "";
  // Recorded before the error check, so failed opens count as attempts.
  fs->opened.push_back(text);
  if (fs->openError) co_return Fail(*fs->openError);
  // FakeScale owns the link and the link owns this callback, so a strong pointer here would form a
  // cycle that is not freed.
  auto weak = std::weak_ptr<FakeScale>(fs);
  fs->link = std::make_shared<ScriptLink>([weak, text](const Bytes& req) {
    auto f = weak.lock();
    return f ? f->answer(text, req) : std::vector<Bytes>{};
  });
  fs->link->hold = fs->hold;
  co_return fs->link;
}

// Keeps every event a subscriber receives, until its channel closes.
struct Recorder {
  std::vector<Event> events;
  bool closed = false;
  static asio::awaitable<void> run(std::shared_ptr<EventChannel> ch, std::shared_ptr<Recorder> r) {
    while (auto e = co_await ch->Receive()) r->events.push_back(*e);
    r->closed = true;
  }
  std::vector<std::string> states() const {
    std::vector<std::string> s;
    for (const auto& e : events) s.push_back(e.State);
    return s;
  }
};

class HubTest : public ::testing::Test {
 protected:
  HubTest() : time(ioc), cfg(std::make_shared<config::Config>(dir / "config.json", config::Environment{nullptr, "pc"})) {}

  ~HubTest() override {
    h_.reset();
    time.Stop();
  }

  Hub* hub(std::vector<config::Scale> scales) {
    cfg->Update([&](config::Data& d) { d.Scales = scales; });
    HubOptions o;
    o.cfg = cfg;
    o.logger = std::make_shared<Logger>([this](std::string_view line) { log.emplace_back(line); });
    // The scale is captured as it is now: a test that replaces it must do so before calling hub().
    o.open = [fs = scale](ScopePtr, config::Scale, SerialMode mode) { return fakeOpen(fs, mode); };
    o.sleep = time.Sleep();
    o.now = time.Clock();
    h_ = std::make_unique<Hub>(std::move(o), ioc.get_executor());
    return h_.get();
  }

  // From here on the coroutine takes the events off the channel, so a test looks at the Recorder
  // and not at TryReceive.
  std::shared_ptr<Recorder> record(const Subscription& sub) {
    auto r = std::make_shared<Recorder>();
    asio::co_spawn(ioc, Recorder::run(sub.Events, r), asio::detached);
    return r;
  }

  int logged(std::string_view part) const {
    return static_cast<int>(std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }

  asio::io_context ioc;
  SimTime time;
  zm::testing::TempDir dir;
  std::shared_ptr<config::Config> cfg;
  std::shared_ptr<FakeScale> scale = std::make_shared<FakeScale>();
  std::vector<std::string> log;
  std::unique_ptr<Hub> h_;
};

const config::Scale kTCP{"scale-tcp:10.0.0.5:1111", "Весы", "", "mertech-m-er", "tcp", "10.0.0.5", 1111};
const config::Scale kCOM3{"scale-serial:COM3", "Весы", "", "cas-cl", "serial", "", 0, "COM3"};

TEST_F(HubTest, ConsumersShareOneConversation) {
  auto h = hub({kTCP});
  auto a = h->Subscribe(kTCP.Key);
  ASSERT_TRUE(a);
  time.Run();
  // Nobody read the channel while the scale connected, yet what comes out is the online state with
  // its reading, not an earlier "connecting".
  EventPtr first = a->Events->TryReceive();
  ASSERT_TRUE(first);
  EXPECT_EQ(json::Write(ToJSON(*first)),
            R"({"state":"online","about":"M-ER 725","reading":{"weight":1000,"stable":true,"zero":false,"tare":false,"tareWeight":0,"overload":false}})");

  scale->weight = 1500;
  time.Advance(100ms);
  auto b = h->Subscribe(kTCP.Key);
  ASSERT_TRUE(b);
  // The newcomer learns the current state at once.
  EventPtr now = b->Events->TryReceive();
  ASSERT_TRUE(now && now->Reading);
  EXPECT_EQ(now->Reading->Weight, 1500);
  EXPECT_EQ(scale->opened.size(), 1u);
  EXPECT_EQ(logged("весы Весы · MERTECH M-ER 725 · сеть 10.0.0.5:1111 на связи: M-ER 725"), 1);

  // With a and b these 14 make 16, the limit. Their Subscription objects are dropped at once and
  // still hold places, so a place is not given back by destruction.
  for (int i = 2; i < 16; ++i) ASSERT_TRUE(h->Subscribe(kTCP.Key));
  auto extra = h->Subscribe(kTCP.Key);
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().Text(), "у этих весов слишком много подключений");
}

TEST_F(HubTest, LingersAfterTheLastConsumer) {
  auto h = hub({kTCP});
  auto a = h->Subscribe(kTCP.Key);
  time.Run();
  a->Unsubscribe();
  a->Unsubscribe();
  time.Advance(2s);
  auto b = h->Subscribe(kTCP.Key);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Events->TryReceive()->State, "online");
  b->Unsubscribe();
  // The 3 s of lingering start again when b leaves: the link is open at 2999 ms and closed at 3000
  // ms.
  time.Advance(2999ms);
  EXPECT_FALSE(scale->link->closed);
  time.Advance(1ms);
  EXPECT_TRUE(scale->link->closed);
  EXPECT_EQ(scale->opened.size(), 1u);

  // fakeOpen copies hold to each new link, so it must be set before Subscribe; the first read then
  // stalls and the state stays at connecting.
  scale->hold = std::make_shared<Waiters>();
  auto c = h->Subscribe(kTCP.Key);
  auto later = record(*c);
  time.Run();
  EXPECT_EQ(later->states(), (std::vector<std::string>{"connecting"}));
  EXPECT_EQ(scale->opened.size(), 2u);
  scale->hold->Open();
}

TEST_F(HubTest, SerialModeSearchRemembersTheWorkingLine) {
  config::Scale s = kCOM3;
  // The remembered line is wrong here: it is tried first, then the search finds 9600 8N1 and
  // writes it to the config in memory and on disk.
  s.Line = "19200 8N1";
  scale->answersAt = "9600 8N1";
  auto h = hub({s});
  auto sub = h->Subscribe(s.Key);
  time.Run();
  EXPECT_EQ(scale->opened, (std::vector<std::string>{"19200 8N1", "9600 8N1"}));
  EXPECT_EQ(sub->Events->TryReceive()->State, "online");
  EXPECT_EQ(cfg->ScaleByKey(s.Key)->Line, "9600 8N1");
  EXPECT_NE(zm::testing::ReadAll(dir / "config.json").find("\"line\": \"9600 8N1\""), std::string::npos);
}

TEST_F(HubTest, SerialFailuresExplained) {
  struct Case {
    const char* name;
    std::string answersAt, noiseAt;
    std::optional<Error> openError;
    std::string message;
    size_t opens;
  };
  // The hub does not try "1 8N1", so such a scale is mute at each of the five speeds. Noise at a
  // single speed is enough to change the verdict, while an error from the port itself ends the
  // search after one open.
  std::vector<Case> cases = {
      {"silent at every speed", "1 8N1", "", std::nullopt,
       "Весы на COM3 не отвечают: проверьте, что они включены, кабель подключён и выбрана верная модель.", 5},
      {"noise at one speed", "1 8N1", "38400 8N1", std::nullopt,
       "Весы на COM3 отвечают неразборчиво: проверьте, что выбрана верная модель.", 5},
      {"port held by another program", "", "", MakeLinkError("busy", Error("open COM3: access denied")),
       "Порт COM3 занят другой программой. Закройте её и попробуйте снова.", 1},
      {"no such port", "", "", MakeLinkError("missing", std::nullopt),
       "Порт COM3 не найден: проверьте кабель и драйвер порта.", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scale = std::make_shared<FakeScale>();
    scale->answersAt = c.answersAt;
    scale->noiseAt = c.noiseAt;
    scale->openError = c.openError;
    auto h = hub({kCOM3});
    auto sub = h->Subscribe(kCOM3.Key);
    time.Run();
    auto e = sub->Events->TryReceive();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->State, "offline");
    EXPECT_EQ(e->Error, c.message);
    EXPECT_EQ(scale->opened.size(), c.opens);
  }
}

TEST_F(HubTest, LostScaleIsRetriedWithGrowingDelaysAndLoggedOnce) {
  auto h = hub({kTCP});
  auto sub = h->Subscribe(kTCP.Key);
  auto events = record(*sub);
  time.Run();
  scale->silent = true;
  time.Advance(300ms);  // three silent weighings end the connection
  ASSERT_EQ(events->events.back().State, "offline");
  const std::string lost = "Весы 10.0.0.5:1111 перестали отвечать: проверьте, что они включены и подключены к сети.";
  EXPECT_EQ(events->events.back().Error, lost);
  EXPECT_EQ(scale->opened.size(), 1u);

  std::vector<size_t> opens;
  for (int s = 1; s <= 13; ++s) {
    time.Advance(1s);
    opens.push_back(scale->opened.size());
  }
  // Attempts after 1 s, 2 s more, then every 5 s.
  EXPECT_EQ(opens, (std::vector<size_t>{2, 2, 3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 5}));
  // The failed retries leave the same message with subscribers, but the log keeps one line for the
  // whole loss.
  EXPECT_EQ(logged(lost), 1);
  EXPECT_EQ(events->events.back().Error, lost);

  scale->silent = false;
  // The delay has settled at 5 s, so this step reaches the next attempt.
  time.Advance(5s);
  EXPECT_EQ(events->events.back().State, "online");
  scale->silent = true;
  time.Advance(300ms);
  EXPECT_EQ(logged(lost), 2);
  EXPECT_EQ(logged("на связи"), 2);
}

TEST_F(HubTest, TwoPassingFailuresKeepTheConnection) {
  // Two silent weighings in a row are forgiven and the third ends the connection; the 2 s step
  // leaves room for the retry after 1 s, so both runs finish online.
  for (int silent : {2, 3}) {
    SCOPED_TRACE(silent);
    scale = std::make_shared<FakeScale>();
    auto h = hub({kTCP});
    auto sub = h->Subscribe(kTCP.Key);
    auto events = record(*sub);
    time.Run();
    scale->silentWeighs = silent;
    time.Advance(2s);
    auto states = events->states();
    bool offline = std::find(states.begin(), states.end(), "offline") != states.end();
    EXPECT_EQ(offline, silent == 3);
    EXPECT_EQ(states.back(), "online");
  }
}

TEST_F(HubTest, DropDuringWeighIgnoresTheLateReading) {
  auto h = hub({kTCP});
  auto sub = h->Subscribe(kTCP.Key);
  auto events = record(*sub);
  time.Run();
  auto gate = std::make_shared<Waiters>();
  scale->link->hold = gate;
  time.Advance(100ms);  // the next weighing now waits inside a read
  size_t before = events->events.size();
  h->Drop(kTCP.Key);
  time.Run();
  EXPECT_TRUE(events->closed);
  EXPECT_TRUE(scale->link->closed);
  scale->weight = 2000;
  // The answer was queued at the write, so the held read now returns a reading for a scale that is
  // gone from the hub.
  gate->Open();
  // Longer than the 1, 2 and 5 s retry delays together, so a reconnect after Drop would show up in
  // opened.
  time.Advance(10s);
  EXPECT_EQ(events->events.size(), before);
  // The line about going online has the model between name and address, so this search looks for
  // failure messages.
  EXPECT_EQ(logged("Весы 10.0.0.5:1111"), 0);
  EXPECT_EQ(scale->opened.size(), 1u);
}

TEST_F(HubTest, SubscriptionRefusals) {
  config::Scale noDriver = kTCP;
  noDriver.Key = "scale-tcp:h:1";
  noDriver.Driver = "network";
  auto h = hub({kTCP, noDriver});
  EXPECT_EQ(h->Subscribe("scale-tcp:nobody:1").error().Text(), "весы не найдены в настройках");
  EXPECT_EQ(h->Subscribe(noDriver.Key).error().Text(), "для этой модели весов драйвер ещё не подключён");

  auto sub = h->Subscribe(kTCP.Key);
  auto events = record(*sub);
  time.Run();
  h->Close();
  time.Run();
  EXPECT_TRUE(events->closed);
  // The key is a known one, so the refusal comes from the closed hub and not from the lookup.
  EXPECT_TRUE(h->Subscribe(kTCP.Key).error().Is(ErrHubClosed));
  EXPECT_EQ(h->Subscribe(kTCP.Key).error().Text(), "Мостин завершает работу");
}

// A network scale is named by its address alone, a serial one "на" its port.
TEST(Explain, PlaceOfBothKinds) {
  const config::Scale v4{"k", "В", "", "massa-k-100", "tcp", "192.168.1.50", 5001};
  const config::Scale v6{"k", "В", "", "massa-k-100", "tcp", "fe80::1", 5001};
  struct Case {
    const config::Scale& scale;
    std::string place;
  };
  // An IPv6 address holds colons of its own, hence the brackets that set the port apart.
  const Case cases[] = {{kCOM3, "на COM3"}, {v4, "192.168.1.50:5001"}, {v6, "[fe80::1]:5001"}};
  for (const auto& c : cases) {
    EXPECT_EQ(place(c.scale), c.place);
    EXPECT_TRUE(explain(ErrNoAnswer, c.scale).starts_with("Весы " + c.place + " не отвечают:")) << c.place;
    EXPECT_TRUE(explainLoss(ErrNoAnswer, "", c.scale).starts_with("Весы " + c.place + " перестали отвечать:")) << c.place;
  }
}

TEST(Explain, Messages) {
  config::Scale v6{"k", "В", "", "massa-k-100", "tcp", "fe80::1", 5001};
  config::Scale v4{"k", "В", "", "massa-k-100", "tcp", "192.168.1.50", 5001};
  struct Case {
    Error err;
    const config::Scale& scale;
    // An empty loss means explainLoss must return the message passed to it unchanged.
    std::string message, loss;
  };
  const std::string lostTCP = "Весы [fe80::1]:5001 перестали отвечать: проверьте, что они включены и подключены к сети.";
  const std::string lostCOM = "Весы на COM3 перестали отвечать: проверьте, что они включены и кабель подключён.";
  // Wrapped errors are matched by kind and lose their detail in the text. A refusal shows its code
  // text if it has one (0A) and the number otherwise (7); an unknown read error is treated like
  // silence.
  std::vector<Case> cases = {
      {MakeLinkError("refused", std::nullopt), v6,
       "Весы [fe80::1]:5001 не отвечают по сети: проверьте адрес, порт и что весы включены.", lostTCP},
      {Errorf("{}: неизвестная цена деления 5", ErrWrongUnit), v6,
       "Весы передают вес не в килограммах. Переключите единицу веса в настройках весов.", ""},
      {MakeRefusedError(7, ""), v6, "Весы [fe80::1]:5001 ответили ошибкой 7.", ""},
      {MakeRefusedError(10, "0A"), kCOM3, "Весы на COM3 ответили ошибкой 0A.", ""},
      {ErrNoAnswer, v4, "Весы 192.168.1.50:5001 не отвечают: проверьте, что они включены и выбрана верная модель.",
       "Весы 192.168.1.50:5001 перестали отвечать: проверьте, что они включены и подключены к сети."},
      {Error("read tcp: connection reset by peer"), kCOM3,
       "Весы на COM3 не отвечают: проверьте, что они включены, кабель подключён и выбрана верная модель.", lostCOM},
      {Errorf("{}: шум", ErrGarbled), v6, "Весы [fe80::1]:5001 отвечают неразборчиво: проверьте, что выбрана верная модель.", ""},
      {Errorf("{}: шум", ErrGarbled), kCOM3, "Весы на COM3 отвечают неразборчиво: проверьте, что выбрана верная модель.", ""},
      {MakeLinkError("busy", std::nullopt), kCOM3, "Порт COM3 занят другой программой. Закройте её и попробуйте снова.", ""},
  };
  for (const auto& c : cases) {
    std::string m = explain(c.err, c.scale);
    EXPECT_EQ(m, c.message);
    EXPECT_EQ(explainLoss(c.err, m, c.scale), c.loss.empty() ? m : c.loss) << c.err.Text();
  }
}

}  // namespace
}  // namespace zm::scales
