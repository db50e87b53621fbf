/*
 * Drives the confirmation prompt without a desktop, using scripted events and a window kept in
 * memory. The PromptWindow tests call Handle directly with an explicit time since showing, then
 * read Done, Result and CurrentView, so no real time has to pass. The RunPrompt tests go one level
 * up: its loop pulls events from the fake's queue and reads a stepped clock, and is judged by its
 * answer and by how many pictures it sent. The timings are built around the shared prompt's 2 s
 * delay, during which the accept button stays closed.
 */
#include <deque>

#include <gtest/gtest.h>

#include "desktop/prompt_window.hpp"

namespace zm::desktop {
namespace {

using namespace std::chrono_literals;
using platform::Key;
using platform::WindowEvent;
using Kind = WindowEvent::Kind;

// Records what the window was asked to do; the foreground is refused until
// foregroundAfter attempts have failed.
class FakeWindow : public platform::Window {
 public:
  int Dpi() const override { return 96; }
  Result<void> Show(int w, int h) override {
    shownWidth = w, shownHeight = h;
    if (!showError.empty()) return Fail(showError);
    return Ok();
  }
  void Put(const uint8_t*) override { ++puts; }
  WindowEvent Next() override {
    if (events.empty()) return {Kind::Close};  // nothing more: the user closes it
    WindowEvent e = events.front();
    events.pop_front();
    return e;
  }
  void StartTimer(Duration) override {}
  void BeginMove(const WindowEvent&) override { ++moves; }
  void KeepOnTop() override { ++keepOnTop; }
  // The attempt is counted before the comparison: with refusals = 2, attempts 1 and 2 give false
  // and attempt 3 gives true. The result is also kept for IsForeground and ForegroundClass.
  bool TakeForeground() override { return foreground = ++attempts > refusals; }
  void Flash() override { ++flashes; }
  bool IsTopmost() override { return true; }
  bool IsForeground() override { return foreground; }
  // The refused name is 80 characters long on purpose, so that the log test can see it cut to 64.
  std::string ForegroundClass() override { return foreground ? "ZenvirMostinPrompt" : std::string(80, 'K'); }

  // Next takes from the front. Once this is empty every further call yields Close, so a loop that
  // has used up its script still ends.
  std::deque<WindowEvent> events;
  std::string showError;
  int refusals = 0;
  int shownWidth = 0, shownHeight = 0, puts = 0, moves = 0, keepOnTop = 0, attempts = 0, flashes = 0;
  bool foreground = false;
};

// Fixed boxes let the tests aim by coordinates: (400, 260) falls in accept, (250, 260) in decline,
// (470, 30) in close, and (100, 30) in the header but outside close. Moving a box means moving
// those points too.
Layout fixedLayout() {
  Layout l;
  l.width = 500, l.height = 300;
  l.header = {0, 0, 500, 60};
  l.close = {454, 12, 36, 36};
  l.decline = {200, 240, 120, 40};
  l.accept = {330, 240, 140, 40};
  return l;
}

Prompt confirmation() {
  Prompt p;
  p.DeclineLabel = "Не подключать";
  p.AcceptLabel = "Подключить";
  p.Delay = 2s;
  return p;
}

// One step: an event and the time since showing it arrives at.
struct Step {
  WindowEvent ev;
  // A step that leaves this out is handled at 0s, even when an earlier step had a later time.
  Duration at = 0s;
};

WindowEvent key(Kind k, Key key) { return {k, key}; }
WindowEvent mouse(Kind k, int x, int y) { return {k, Key::Other, x, y}; }
const WindowEvent tick{Kind::Tick};
const WindowEvent acceptDown = mouse(Kind::ButtonDown, 400, 260), acceptUp = mouse(Kind::ButtonUp, 400, 260);

struct Outcome {
  bool done;
  Answer answer;
};

// Every step is handed over even after the prompt is done. The case where the first answer must
// stay depends on that.
Outcome play(const Prompt& p, const std::vector<Step>& steps) {
  FakeWindow w;
  w.refusals = 100;
  const Layout l = fixedLayout();
  PromptWindow pw(p, l, w);
  for (const Step& s : steps) pw.Handle(s.ev, s.at);
  return {pw.Done(), pw.Result()};
}

// Each row plays its steps on a fresh window. Together they fix the rules: a press and its release
// must land on the same open button, Enter and Esc decline wherever the focus is, and Space acts
// on the focused button only when its own press came first with no other key in between.
TEST(PromptWindow, KeyboardAndMouseRules) {
  Prompt open = confirmation();
  open.Delay = 0s;
  // Without an accept label the prompt is a notice. The layout still has an accept box, so its row
  // proves that clicks there are ignored and that Tab leaves the focus on decline, where Space
  // then answers.
  Prompt notice;
  notice.DeclineLabel = "Закрыть";
  Prompt timed = confirmation();
  timed.Timeout = 15s;
  struct Case {
    const char* name;
    Prompt prompt;
    std::vector<Step> steps;
    bool done;
    Answer answer;
  } cases[] = {
      {"a click on accept during the delay does nothing", confirmation(), {{acceptDown, 500ms}, {acceptUp, 600ms}},
       false, AnswerDecline},
      {"after the delay a click accepts", confirmation(),
       {{acceptDown, 500ms}, {acceptUp}, {tick, 2s}, {acceptDown, 2100ms}, {acceptUp, 2100ms}}, true, AnswerAccept},
      {"pressed during the delay, released after it: nothing", confirmation(),
       {{acceptDown, 1900ms}, {tick, 2s}, {acceptUp, 2100ms}}, false, AnswerDecline},
      {"Enter declines with the focus on accept", open,
       {{key(Kind::KeyDown, Key::Tab)}, {key(Kind::KeyDown, Key::Enter)}}, true, AnswerDecline},
      {"Esc declines with the focus on accept", open,
       {{key(Kind::KeyDown, Key::Right)}, {key(Kind::KeyDown, Key::Escape)}}, true, AnswerDecline},
      {"Tab then Space accepts", open,
       {{key(Kind::KeyDown, Key::Tab)}, {key(Kind::KeyDown, Key::Space)}, {key(Kind::KeyUp, Key::Space)}}, true,
       AnswerAccept},
      {"Tab then Space while accept is closed declines", confirmation(),
       {{key(Kind::KeyDown, Key::Tab)}, {key(Kind::KeyDown, Key::Space)}, {key(Kind::KeyUp, Key::Space)}}, true,
       AnswerDecline},
      {"Tab twice goes back to decline", open,
       {{key(Kind::KeyDown, Key::Tab)}, {key(Kind::KeyDown, Key::Left)}, {key(Kind::KeyDown, Key::Space)},
        {key(Kind::KeyUp, Key::Space)}},
       true, AnswerDecline},
      {"another key between Space down and up cancels it", open,
       {{key(Kind::KeyDown, Key::Tab)}, {key(Kind::KeyDown, Key::Space)}, {key(Kind::KeyDown, Key::Other)},
        {key(Kind::KeyUp, Key::Space)}},
       false, AnswerDecline},
      {"a Space released that was pressed elsewhere does nothing", open,
       {{key(Kind::KeyDown, Key::Tab)}, {key(Kind::KeyUp, Key::Space)}}, false, AnswerDecline},
      {"released away from the pressed button: nothing", open,
       {{acceptDown}, {mouse(Kind::ButtonUp, 250, 260)}}, false, AnswerDecline},
      {"the close button declines", open,
       {{mouse(Kind::ButtonDown, 470, 30)}, {mouse(Kind::ButtonUp, 470, 30)}}, true, AnswerDecline},
      {"the desktop's close request declines", open, {{{Kind::Close}}}, true, AnswerDecline},
      {"the timeout answers timeout", timed, {{tick, 14900ms}, {tick, 15s}}, true, AnswerTimeout},
      {"the first answer stays", open,
       {{key(Kind::KeyDown, Key::Escape)}, {acceptDown}, {acceptUp}, {{Kind::Close}}}, true, AnswerDecline},
      {"a notice has no accept button to press", notice, {{acceptDown}, {acceptUp}, {key(Kind::KeyDown, Key::Tab)},
       {key(Kind::KeyDown, Key::Space)}, {key(Kind::KeyUp, Key::Space)}}, true, AnswerDecline},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome r = play(c.prompt, c.steps);
    EXPECT_EQ(r.done, c.done);
    // In unfinished rows the answer column is only a filler and is not compared.
    if (c.done) {
      EXPECT_EQ(r.answer, c.answer);
    }
  }
}

// One window goes through the whole sequence, so each check depends on the events before it. Up to
// the final tick the time is 0s and accept is closed.
TEST(PromptWindow, PointerStateAndHeaderDrag) {
  FakeWindow w;
  const Prompt p = confirmation();
  const Layout l = fixedLayout();
  PromptWindow pw(p, l, w);
  EXPECT_FALSE(pw.CurrentView().acceptOpen);
  pw.Handle(mouse(Kind::Motion, 250, 260), 0s);
  EXPECT_EQ(pw.CurrentView().hover, TargetDecline);
  pw.Handle(mouse(Kind::Motion, 470, 30), 0s);
  EXPECT_EQ(pw.CurrentView().hover, TargetClose);
  pw.Handle({Kind::Leave}, 0s);
  EXPECT_EQ(pw.CurrentView().hover, TargetNone);
  pw.Handle(acceptDown, 0s);  // closed: no press to draw
  EXPECT_EQ(pw.CurrentView().pressed, TargetNone);
  pw.Handle(mouse(Kind::ButtonDown, 100, 30), 0s);  // the header moves the window
  EXPECT_EQ(w.moves, 1);
  EXPECT_EQ(pw.CurrentView().pressed, TargetNone);
  pw.Handle(mouse(Kind::ButtonDown, 250, 260), 0s);
  EXPECT_EQ(pw.CurrentView().pressed, TargetDecline);
  pw.Handle(key(Kind::KeyDown, Key::Tab), 0s);
  EXPECT_TRUE(pw.CurrentView().keyboard);
  EXPECT_EQ(pw.CurrentView().focus, TargetDecline);  // accept is still closed
  // The delay ends at exactly 2s, not after it. The decline press above was never released, so the
  // prompt is still unanswered.
  pw.Handle(tick, 2s);
  EXPECT_TRUE(pw.CurrentView().acceptOpen);
  EXPECT_FALSE(pw.Done());
}

TEST(PromptWindow, FightsForTheForegroundAndLogs) {
  std::vector<std::string> lines;
  // The hook holds a reference to the local vector, so it must be removed before this test
  // returns.
  SetLogHook([&](const std::string& s) { lines.push_back(s); });
  FakeWindow w;
  w.refusals = 2;  // the first two attempts are refused
  const Prompt p = confirmation();
  const Layout l = fixedLayout();
  PromptWindow pw(p, l, w);
  pw.Raise("показ");
  // The ticks arrive at 100 ms, 200 ms and so on up to 1500 ms. Raise makes the first attempt, and
  // the two retries come from within these ticks.
  for (int t = 0; t < 15; ++t) pw.Handle(tick, 100ms * (t + 1));
  // Cleared before the first ASSERT, because a failed ASSERT returns at once and would leave the
  // hook pointing at a dead vector.
  SetLogHook(nullptr);
  ASSERT_EQ(lines.size(), 3u);
  // The class name of 80 letters comes out as 64 in the log line.
  EXPECT_EQ(lines[0], "окно Мостина, показ: поверх=true, первый план=false (сейчас " + std::string(64, 'K') +
                          "), мигает=true");
  EXPECT_EQ(lines[1], "окно Мостина, вторая попытка: поверх=true, первый план=false (сейчас " + std::string(64, 'K') +
                          "), мигает=true");
  EXPECT_EQ(lines[2], "окно Мостина, третья попытка: поверх=true, первый план=true (сейчас ZenvirMostinPrompt), "
                      "мигает=true");
  // All three lines report flashing as true, yet the window was asked to flash a single time.
  EXPECT_EQ(w.flashes, 1);  // once per showing
  // Each raise keeps it on top, and so do ticks 4 and 14 by themselves.
  EXPECT_EQ(w.keepOnTop, 3 + 2);
}

// Each reading moves the clock on by one step and returns the new time: with 1s the readings are
// 1s, 2s, 3s. The first one is therefore not zero.
std::function<Duration()> steppedClock(Duration step) {
  // Held by a shared pointer so that copies of the returned function go on from the same time.
  auto now = std::make_shared<Duration>(0s);
  return [now, step] { return *now += step; };
}

TEST(RunPrompt, ShowsPaintsAndAnswers) {
  FakeWindow w;
  Prompt p = confirmation();
  p.Instruction = "Подключить?";
  // The first Tab comes while accept is closed, so it only brings up the focus ring. The two ticks
  // carry the clock past the 2 s delay, and only then can the second Tab move the focus to accept
  // for Space to press.
  w.events = {mouse(Kind::Motion, 10, 300), {Kind::Exposed}, key(Kind::KeyDown, Key::Tab), tick, tick,
              key(Kind::KeyDown, Key::Tab), key(Kind::KeyDown, Key::Space), key(Kind::KeyUp, Key::Space)};
  std::atomic<bool> cancel = false;
  const auto answer = RunPrompt(p, w, cancel, steppedClock(1s));
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, AnswerAccept);
  EXPECT_EQ(w.shownWidth, 500);
  EXPECT_GT(w.shownHeight, 200);
  // The first picture, then the exposure, the ring, accept opening and the
  // focus moving to it; an unchanged picture is not sent again.
  EXPECT_EQ(w.puts, 5);
}

TEST(RunPrompt, CancelClosesAndShowFailureIsAnError) {
  FakeWindow w;
  w.events = {tick, tick};
  std::atomic<bool> cancel = true;
  EXPECT_EQ(RunPrompt(confirmation(), w, cancel, steppedClock(10ms)), AnswerDecline);
  // One of the two ticks is left: the cancel took effect after the first event, without draining
  // the queue.
  EXPECT_EQ(w.events.size(), 1u);

  FakeWindow broken;
  broken.showError = "окно подтверждения не появилось на экране";
  // Reset so that the error below can come only from Show.
  cancel = false;
  const auto r = RunPrompt(confirmation(), broken, cancel, steppedClock(10ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), broken.showError);
}

}  // namespace
}  // namespace zm::desktop
