/*
 * Drives the confirmation window from outside, as a user would: the fixture starts an Xvfb screen
 * for the test, runs Ask on an io_context in a second thread, and sends keys and clicks from the
 * test thread through xdotool. The answer returns through a future, while log lines come in
 * through a hook and are shared between the threads under a mutex; the line about showing is what
 * says that a window is up. So a test calls ask, then waitShown, then sends input, and reads the
 * result with answered. The two tests at the end run the context on their own thread instead.
 */
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "desktop/fonts.hpp"
#include "desktop/layout.hpp"
#include "desktop/prompt.hpp"
#include "support/xvfb.hpp"

namespace zm::desktop {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

// The program's side: an io_context on its own thread, as in the program,
// and the window's log lines.
class WindowTest : public ::testing::Test {
 protected:
  // DISPLAY and the log hook are in place before the thread starts, so no window can open without
  // them. If Xvfb has no name the assertion leaves early and io_ is never started.
  void SetUp() override {
    ASSERT_FALSE(x_.Name().empty()) << "Xvfb не запустился";
    ::setenv("DISPLAY", x_.Name().c_str(), 1);
    SetLogHook([this](const std::string& line) {
      std::lock_guard lk(mu_);
      // The time is taken in the hook itself, not when the waiting test wakes up, so that delays
      // are measured from the showing.
      if (line.find(", показ:") != std::string::npos) shownAt_.push_back(Clock::now());
      lines_.push_back(line);
      cv_.notify_all();
    });
    io_ = std::thread([this] { ioc_.run(); });
  }

  // Dropping the work guard lets run() return once the prompts still open have ended, at the
  // latest by their own timeout. The hook captures the fixture, so it is removed before the
  // members go, but after the join.
  void TearDown() override {
    work_.reset();
    if (io_.joinable()) io_.join();
    SetLogHook(nullptr);
  }

  // Starts Ask on the io thread and returns at once. The completion handler shares ownership of
  // the promise, which therefore outlives this call.
  std::future<Result<Answer>> ask(Prompt p, asio::cancellation_slot slot = {}) {
    auto done = std::make_shared<std::promise<Result<Answer>>>();
    auto f = done->get_future();
    asio::co_spawn(ioc_, Ask(std::move(p)),
                   asio::bind_cancellation_slot(slot, [done](std::exception_ptr e, Result<Answer> r) {
                     // An exception becomes a failed Result, so the future still gets a value and
                     // answered can report the text.
                     if (e) r = Fail("исключение");
                     done->set_value(std::move(r));
                   }));
    return f;
  }

  // Waits until the n-th window has been shown and holds the keyboard; the
  // moment it was shown. (On a loaded machine the server may take a moment
  // to hand the focus over; keys sent before that go nowhere.)
  Clock::time_point waitShown(size_t n) {
    Clock::time_point at;
    {
      std::unique_lock lk(mu_);
      EXPECT_TRUE(cv_.wait_for(lk, 10s, [&] { return shownAt_.size() >= n; })) << "окно не показалось";
      // After a failed wait the test goes on with the present moment, because a function that
      // returns a value cannot use ASSERT.
      at = shownAt_.size() >= n ? shownAt_[n - 1] : Clock::now();
    }
    const auto limit = Clock::now() + 5s;
    // Output of nothing but newlines means that no named window has the focus yet. The loop asks
    // every 20 ms and gives up after 5 s.
    while (x_.Run("xdotool", {"getwindowfocus", "getwindowname"}).out.find_first_not_of("\n") == std::string::npos) {
      if (Clock::now() > limit) {
        ADD_FAILURE() << "окно не получило клавиатуру";
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    return at;
  }

  void xdotool(std::vector<std::string> args) {
    EXPECT_EQ(x_.Run("xdotool", std::move(args)).status, 0);
  }

  // Clicks the middle of a box of the window laid out for 96 DPI, centred
  // on the 1280 × 1024 screen.
  void click(const Layout& l, const Box& b) {
    // Screen position is window corner plus box corner plus half the box. With a window 500 wide
    // the corner is at (1280 - 500) / 2 = 390, so a box at x 300 and 120 wide is clicked at 390 +
    // 300 + 60 = 750.
    const int x = (1280 - l.width) / 2 + b.x + b.w / 2, y = (1024 - l.height) / 2 + b.y + b.h / 2;
    xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
  }

  static Layout layoutAt96(const Prompt& p) { return layoutPrompt(96, **Fonts::Open(96), p); }

  // Waits before get(), which would otherwise block until the prompt's own timeout. No answer or
  // an error gives -1, and get() empties the future, so one call per prompt.
  static Answer answered(std::future<Result<Answer>>& f) {
    if (f.wait_for(10s) != std::future_status::ready) return static_cast<Answer>(-1);
    auto r = f.get();
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    return r ? *r : static_cast<Answer>(-1);
  }

  testing::Xvfb x_;
  asio::io_context ioc_;
  // Keeps run() from returning while no prompt is open; optional so that TearDown can drop it
  // before the join.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{asio::make_work_guard(ioc_)};
  std::thread io_;
  // Guards shownAt_ and lines_, which the hook fills while the test reads them.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Clock::time_point> shownAt_;
  std::vector<std::string> lines_;
};

Prompt confirmation(const std::string& title = "Подключение к кабинету") {
  Prompt p;
  p.Title = title;
  p.Instruction = "Подключить к ООО «Ромашка»?";
  p.Facts = {{"ИНН", "7701234567"}, {"Запросил", "ivanova@romashka.ru"}};
  p.Content = "Компания сможет печатать на принтерах этого компьютера.";
  p.DeclineLabel = "Не подключать";
  p.AcceptLabel = "Подключить";
  p.Timeout = 30s;  // a test that fails still ends
  return p;
}

TEST_F(WindowTest, AcceptStaysDisabledDuringTheDelay) {
  Prompt p = confirmation();
  p.Delay = 1500ms;
  const Layout l = layoutAt96(p);
  auto answer = ask(p);
  const auto shown = waitShown(1);
  // This click lands on the button during the delay. Had it counted, the future would be ready
  // within the next 300 ms.
  click(l, l.accept);
  EXPECT_EQ(answer.wait_for(300ms), std::future_status::timeout);
  std::this_thread::sleep_until(shown + 1700ms);
  click(l, l.accept);
  EXPECT_EQ(answered(answer), AnswerAccept);
  EXPECT_GE(Clock::now() - shown, 1500ms);
}

TEST_F(WindowTest, EnterAndEscDeclineEvenWithTheFocusOnAccept) {
  for (const char* key : {"Return", "Escape"}) {
    SCOPED_TRACE(key);
    auto answer = ask(confirmation());
    // shownAt_ keeps growing through the loop: the Return pass waits for window 1, the Escape pass
    // for window 2.
    waitShown(key[0] == 'R' ? 1 : 2);
    xdotool({"key", "Tab", key});
    EXPECT_EQ(answered(answer), AnswerDecline);
  }
}

TEST_F(WindowTest, TabThenSpaceAccepts) {
  auto answer = ask(confirmation());
  waitShown(1);
  xdotool({"key", "Tab", "space"});
  EXPECT_EQ(answered(answer), AnswerAccept);
}

TEST_F(WindowTest, ClosesItselfWithTimeout) {
  Prompt p = confirmation();
  p.Timeout = 500ms;
  const auto start = Clock::now();
  auto answer = ask(p);
  EXPECT_EQ(answered(answer), AnswerTimeout);
  EXPECT_GE(Clock::now() - start, 500ms);
  // xdotool search exits with 1 when no window matches.
  EXPECT_EQ(x_.Run("xdotool", {"search", "--name", "Подключение"}).status, 1);  // gone
}

TEST_F(WindowTest, TwoPromptsAreShownOneAfterTheOther) {
  auto first = ask(confirmation("Первое окно"));
  waitShown(1);
  auto second = ask(confirmation("Второе окно"));
  // Gives the second window time to appear wrongly; without the pause the search could pass merely
  // by being early.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(x_.Run("xdotool", {"search", "--name", "Второе окно"}).status, 1);
  EXPECT_EQ(x_.Run("xdotool", {"search", "--name", "Первое окно"}).status, 0);
  xdotool({"key", "Escape"});
  EXPECT_EQ(answered(first), AnswerDecline);
  waitShown(2);
  EXPECT_EQ(x_.Run("xdotool", {"search", "--name", "Второе окно"}).status, 0);
  xdotool({"key", "Tab", "space"});
  EXPECT_EQ(answered(second), AnswerAccept);
}

TEST_F(WindowTest, IsAFramelessCentredWindowAboveOthers) {
  Prompt p = confirmation("Окно Мостина");
  // The checks and the final Escape have to fit into these 3 s, or the answer would be a timeout
  // instead of a decline.
  p.Timeout = 3s;
  const Layout l = layoutAt96(p);
  auto answer = ask(p);
  waitShown(1);
  const auto id = x_.Run("xdotool", {"search", "--name", "Окно Мостина"});
  ASSERT_EQ(id.status, 0);
  const std::string window = id.out.substr(0, id.out.find('\n'));
  const auto geometry = x_.Run("xdotool", {"getwindowgeometry", window}).out;
  EXPECT_NE(geometry.find("Position: " + std::to_string((1280 - l.width) / 2) + "," +
                          std::to_string((1024 - l.height) / 2)),
            std::string::npos)
      << geometry;
  EXPECT_NE(geometry.find("Geometry: 500x" + std::to_string(l.height)), std::string::npos) << geometry;
  const auto props = x_.Run("xprop", {"-id", window, "_NET_WM_STATE", "_MOTIF_WM_HINTS", "WM_CLASS", "_NET_WM_NAME",
                                      "_NET_WM_WINDOW_TYPE", "WM_PROTOCOLS", "_NET_WM_ICON"}).out;
  // In the Motif hints 0x2 says that the decorations field counts, and its value 0x0 asks for no
  // frame.
  for (const char* want : {"_NET_WM_STATE(ATOM) = _NET_WM_STATE_ABOVE", "_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0",
                           "\"zenvir-mostin\", \"ZenvirMostinPrompt\"", "_NET_WM_NAME(UTF8_STRING)", "_NET_WM_WINDOW_TYPE_NORMAL",
                           "WM_DELETE_WINDOW", "Icon (32 x 32)", "Icon (64 x 64)"})
    EXPECT_NE(props.find(want), std::string::npos) << want << "\n" << props.substr(0, 2000);
  {
    std::lock_guard lk(mu_);
    ASSERT_FALSE(lines_.empty());
    EXPECT_EQ(lines_[0], "окно Мостина, показ: поверх=true, первый план=true (сейчас ZenvirMostinPrompt), мигает=false");
  }
  xdotool({"key", "Escape"});
  EXPECT_EQ(answered(answer), AnswerDecline);
}

TEST_F(WindowTest, FollowsTheDesktopsDpi) {
  // Set on the root window before the prompt opens. 144 / 96 = 1.5, so the width of 500 becomes
  // the 750 expected below.
  ASSERT_EQ(x_.Run("xprop", {"-root", "-f", "RESOURCE_MANAGER", "8s", "-set", "RESOURCE_MANAGER", "Xft.dpi:\t144\n"})
                .status,
            0);
  Prompt p = confirmation("Крупное окно");
  auto answer = ask(p);
  waitShown(1);
  const auto id = x_.Run("xdotool", {"search", "--name", "Крупное окно"});
  const std::string window = id.out.substr(0, id.out.find('\n'));
  EXPECT_NE(x_.Run("xdotool", {"getwindowgeometry", window}).out.find("Geometry: 750x"), std::string::npos);
  xdotool({"key", "Escape"});
  EXPECT_EQ(answered(answer), AnswerDecline);
}

TEST_F(WindowTest, CancellingTheCallerClosesTheWindow) {
  asio::cancellation_signal cancel;
  auto answer = ask(confirmation(), cancel.slot());
  waitShown(1);
  // The signal is emitted on the io thread, where the coroutine runs, since a cancellation signal
  // may not be used from two threads at once. The caller then gets a decline, not an error.
  asio::post(ioc_, [&] { cancel.emit(asio::cancellation_type::terminal); });
  EXPECT_EQ(answered(answer), AnswerDecline);
  EXPECT_EQ(x_.Run("xdotool", {"search", "--name", "Подключение"}).status, 1);
}

TEST(Window, ShowsOnASixteenBitScreen) {
  testing::Xvfb x(16);
  ASSERT_FALSE(x.Name().empty());
  ::setenv("DISPLAY", x.Name().c_str(), 1);
  Prompt p = confirmation();
  p.Timeout = 300ms;
  asio::io_context ioc;
  std::optional<Result<Answer>> r;
  asio::co_spawn(ioc, Ask(p), [&](std::exception_ptr, Result<Answer> a) { r = std::move(a); });
  // Returns when the prompt has timed out, as nothing else keeps this context busy; no second
  // thread is needed.
  ioc.run();
  ASSERT_TRUE(r.has_value() && r->has_value()) << (r && !*r ? r->error().Text() : "");
  EXPECT_EQ(**r, AnswerTimeout);
}

TEST(Window, WithoutADisplayAskFails) {
  ::unsetenv("DISPLAY");
  asio::io_context ioc;
  std::optional<Result<Answer>> r;
  asio::co_spawn(ioc, Ask(confirmation()), [&](std::exception_ptr, Result<Answer> a) { r = std::move(a); });
  ioc.run();
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().Text(), "нет дисплея: окно подтверждения не открыть");
}

}  // namespace
}  // namespace zm::desktop
