// The tray's menu, handlers and status line against a tray kept in memory.
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/tray.hpp"

namespace zm::desktop {
namespace {

using namespace std::chrono_literals;

// Polls up to 2000 times with a 1 ms sleep after each miss, so it gives up after 2 seconds at the
// earliest. The condition runs on the test's thread and must do its own locking for shared data.
template <class F>
bool eventually(F f) {
  for (int i = 0; i < 2000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Keeps what the program shows; clicks come from the test.
class FakeTray : public platform::Tray {
 public:
  explicit FakeTray(platform::TraySpec s) : spec(std::move(s)) {}
  // Blocks like a real event loop until Quit. Waiting releases the mutex, so other threads can set
  // labels, notify and click meanwhile. If Quit came first, the flag is already set and this
  // returns without waiting.
  void Run(std::function<void(size_t)> clicked) override {
    std::unique_lock lk(mu);
    click = std::move(clicked);
    running = true;
    cv.notify_all();
    cv.wait(lk, [&] { return quit; });
    running = false;
  }
  void SetLabel(size_t item, std::string label) override {
    std::lock_guard lk(mu);
    // Appended rather than replaced, so a test can look at both the first and the latest label.
    labels.emplace_back(item, std::move(label));
  }
  void Quit() override {
    std::lock_guard lk(mu);
    quit = true;
    cv.notify_all();
  }
  void Notify(std::string title, std::string text) override {
    std::lock_guard lk(mu);
    notices.emplace_back(std::move(title), std::move(text));
  }
  // Waits until Run has stored the handler, since calling an empty std::function would throw. The
  // handler runs with the mutex held, so it must not call back into this tray on the same thread:
  // that would deadlock.
  void Click(size_t item) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return running; });
    click(item);
  }
  std::vector<std::pair<size_t, std::string>> Labels() {
    std::lock_guard lk(mu);
    return labels;
  }
  bool Running() {
    std::lock_guard lk(mu);
    return running;
  }

  platform::TraySpec spec;
  std::mutex mu;
  std::condition_variable cv;
  std::function<void(size_t)> click;
  bool running = false, quit = false;
  std::vector<std::pair<size_t, std::string>> labels;
  std::vector<std::pair<std::string, std::string>> notices;
};

class TrayTest : public ::testing::Test {
 protected:
  // Wires RunTray to the fixture. With withTray false, opening fails and RunTray has to manage
  // without an icon.
  TrayOptions options(bool withTray = true) {
    TrayOptions o;
    o.open = [this, withTray](platform::TraySpec s) -> Result<std::unique_ptr<platform::Tray>> {
      if (!withTray) return Fail("нет сессии D-Bus");
      auto t = std::make_unique<FakeTray>(std::move(s));
      // A non-owning pointer: the tray itself goes to RunTray, so this may dangle once RunTray has
      // returned.
      tray = t.get();
      return std::unique_ptr<platform::Tray>(std::move(t));
    };
    // A promise hands out its future only once, so this can be called a single time per test.
    o.waitForStop = [this] { stopAsked.get_future().wait(); };
    o.endWait = [this] {
      // A second set_value on a promise throws, so the exchange lets only the first caller
      // through. Tests that play the stop signal set stopSent themselves before set_value for the
      // same reason.
      if (!stopSent.exchange(true)) stopAsked.set_value();
    };
    // Short, so that a changed status reaches the label well within the polling limit.
    o.statusPeriod = 1ms;
    o.logger = std::make_shared<Logger>([this](std::string_view m) { log.emplace_back(m); });
    return o;
  }
  TrayHandlers handlers() {
    TrayHandlers h;
    h.OpenSettings = [this] { called("open"); };
    h.CheckUpdate = [this](Notify n) {
      // Called before taking the lock, because called() locks the same non-recursive mutex.
      called("update");
      std::lock_guard lk(mu);
      notify = std::move(n);
    };
    h.Quit = [this] { called("quit"); };
    h.StatusText = [this] { return status.load() ? std::string("В сети · напечатано 7") : std::string("Подключение…"); };
    return h;
  }
  // Runs the tray on a thread of its own, as the main thread would.
  std::future<void> run(TrayOptions o) {
    // The future from std::async blocks in its destructor until RunTray returns, so a test has to
    // end the tray before it leaves its scope.
    return std::async(std::launch::async, [this, o = std::move(o)] {
      RunTray(handlers(), [this] { called("start"); }, o);
    });
  }

  void called(std::string what) {
    std::lock_guard lk(mu);
    calls_.push_back(std::move(what));
  }
  std::vector<std::string> calls() {
    std::lock_guard lk(mu);
    return calls_;
  }

  // Atomic because RunTray's thread sets it while the test's thread polls for it.
  std::atomic<FakeTray*> tray{nullptr};
  std::promise<void> stopAsked;
  std::atomic<bool> stopSent{false};
  std::atomic<bool> status{false};
  std::mutex mu;
  std::vector<std::string> calls_;
  std::vector<std::string> log;
  Notify notify;  // the last update check's
};

TEST_F(TrayTest, ShowsTheMarkAndTheMenuInOrder) {
  auto done = run(options());
  ASSERT_TRUE(eventually([&] { return tray != nullptr; }));
  const auto& s = tray.load()->spec;
  EXPECT_EQ(s.title, "Зенвир Мостин");
  EXPECT_EQ(s.tooltip, "Зенвир Мостин");
  std::vector<int> sides;
  for (const auto& icon : s.icons()) {
    sides.push_back(icon.side);
    // One value for each pixel: side 16 needs 256 of them.
    EXPECT_EQ(icon.argb.size(), size_t(icon.side) * icon.side);
  }
  EXPECT_EQ(sides, (std::vector<int>{16, 24, 32, 48, 64}));
  struct Want {
    std::string label, tooltip;
    bool enabled, separator;
  };
  // The status line is the one disabled item, so it shows text but takes no click. Separators
  // count as items and take up an index, which is why the order matters.
  const Want want[] = {{"Состояние…", "", false, false}, {"Открыть настройки", "Страница настроек в браузере", true, false},
                       {"", "", true, true},            {"Проверить обновления", "", true, false},
                       {"", "", true, true},            {"Выход", "Остановить Зенвир Мостин", true, false}};
  ASSERT_EQ(s.items.size(), std::size(want));
  for (size_t i = 0; i < s.items.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s.items[i].label, want[i].label);
    EXPECT_EQ(s.items[i].tooltip, want[i].tooltip);
    EXPECT_EQ(s.items[i].enabled, want[i].enabled);
    EXPECT_EQ(s.items[i].separator, want[i].separator);
  }
  tray.load()->Click(ItemQuit);
  done.get();
}

// Two update clicks in a row give two calls: repeated clicks are not merged. The calls are
// compared only after RunTray has returned, when no handler can still be adding to them.
TEST_F(TrayTest, ClicksRunTheirHandlersInTurnUntilQuit) {
  auto done = run(options());
  ASSERT_TRUE(eventually([&] { return tray != nullptr; }));
  tray.load()->Click(ItemOpenSettings);
  tray.load()->Click(ItemCheckUpdate);
  tray.load()->Click(ItemCheckUpdate);
  tray.load()->Click(ItemQuit);
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(calls(), (std::vector<std::string>{"start", "open", "update", "update", "quit"}));
}

TEST_F(TrayTest, StatusLineFollowsTheStatusText) {
  auto done = run(options());
  // Also waits for a first label, because front() on an empty vector is undefined.
  ASSERT_TRUE(eventually([&] { return tray != nullptr && !tray.load()->Labels().empty(); }));
  EXPECT_EQ(tray.load()->Labels().front(), (std::pair<size_t, std::string>{ItemStatus, "Подключение…"}));
  status = true;
  EXPECT_TRUE(eventually([&] { return tray.load()->Labels().back().second == "В сети · напечатано 7"; }));
  tray.load()->Click(ItemQuit);
  done.get();
}

// An update check tells its result on the desktop, also when it ends after
// the tray: then the notice goes nowhere.
TEST_F(TrayTest, UpdateCheckNotifiesThroughTheTrayWhileThereIsOne) {
  auto done = run(options());
  ASSERT_TRUE(eventually([&] { return tray != nullptr; }));
  FakeTray* t = tray.load();
  t->Click(ItemCheckUpdate);
  // The handler may still be on its way when Click returns, so the test waits for it to store the
  // callback.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return notify != nullptr;
  }));
  Notify kept;
  {
    std::lock_guard lk(mu);
    // Copied under the lock and called outside it. The copy also outlives the tray, which the last
    // line needs.
    kept = notify;
  }
  kept("Проверка обновлений", "У вас последняя версия 1.5.0");
  {
    std::lock_guard lk(t->mu);
    EXPECT_EQ(t->notices, (std::vector<std::pair<std::string, std::string>>{{"Проверка обновлений", "У вас последняя версия 1.5.0"}}));
  }
  t->Click(ItemQuit);
  done.get();
  kept("Проверка обновлений", "поздно");  // the tray is gone: nothing happens
}

// SIGTERM from the system: the same quit path as the menu's "Выход".
TEST_F(TrayTest, StopRequestQuits) {
  auto done = run(options());
  ASSERT_TRUE(eventually([&] { return tray != nullptr && tray.load()->Running(); }));
  // Set before the promise, so that a later endWait finds the stop already sent and does not set
  // the promise twice.
  stopSent = true;
  stopAsked.set_value();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(calls(), (std::vector<std::string>{"start", "quit"}));
}

TEST_F(TrayTest, WithoutATrayItWaitsForTheStopRequest) {
  auto done = run(options(false));
  ASSERT_TRUE(eventually([&] { return !calls().empty(); }));
  // The start callback has already run here, so the timeout shows that RunTray is really waiting
  // rather than slow to begin.
  EXPECT_EQ(done.wait_for(20ms), std::future_status::timeout);
  stopSent = true;
  stopAsked.set_value();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(calls(), (std::vector<std::string>{"start", "quit"}));
  EXPECT_EQ(log, std::vector<std::string>{"трей: нет сессии D-Bus; Мостин работает без значка"});
}

}  // namespace
}  // namespace zm::desktop
