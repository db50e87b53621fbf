/*
 * Runs one prompt from first paint to answer. RunPrompt measures and paints the prompt, shows the
 * window, then passes each event to PromptWindow::Handle, which updates the view or fixes the
 * answer; the picture is painted again only when the view changed or the window was exposed. Ticks
 * open the accept button, end the prompt on timeout and repeat the attempts to stay in front.
 * PromptWindow keeps references to the prompt, layout and window, so all three must outlive it.
 */
#include "desktop/prompt_window.hpp"

#include <fmt/format.h>

#include "desktop/fonts.hpp"
#include "text/utf8.hpp"

namespace zm::desktop {
namespace {

using platform::Key;
using platform::WindowEvent;

constexpr Duration tickPeriod = std::chrono::milliseconds(100);

// At most 64 letters; "нет" for no window.
std::string foregroundName(const std::string& cls) {
  if (cls.empty()) return "нет";
  const auto cps = text::DecodeUTF8(cls);
  std::string out;
  for (size_t i = 0; i < cps.size() && i < 64; ++i) text::AppendUTF8(out, cps[i]);
  return out;
}

}  // namespace

PromptWindow::PromptWindow(const Prompt& prompt, const Layout& layout, platform::Window& window)
    : prompt_(prompt), layout_(layout), window_(window) {
  // With a delay the button starts closed and tick opens it later.
  view_.acceptOpen = !prompt.AcceptLabel.empty() && prompt.Delay <= Duration::zero();
}

int PromptWindow::targetAt(int x, int y) const {
  if (layout_.close.Contains(x, y)) return TargetClose;
  if (layout_.decline.Contains(x, y)) return TargetDecline;
  if (!prompt_.AcceptLabel.empty() && layout_.accept.Contains(x, y)) return TargetAccept;
  return TargetNone;
}

void PromptWindow::finish(Answer a) {
  // The first answer stands: after a cancel RunPrompt still hands over the event it holds, and
  // that must not change the decline.
  if (done_) return;
  done_ = true;
  answer_ = a;
}

void PromptWindow::Handle(const WindowEvent& ev, Duration elapsed) {
  switch (ev.kind) {
    case WindowEvent::Motion: view_.hover = targetAt(ev.x, ev.y); break;
    case WindowEvent::Leave: view_.hover = TargetNone; break;
    case WindowEvent::ButtonDown: buttonDown(ev); break;
    case WindowEvent::ButtonUp: buttonUp(ev.x, ev.y); break;
    case WindowEvent::KeyDown: keyDown(ev.key); break;
    case WindowEvent::KeyUp: keyUp(ev.key); break;
    case WindowEvent::Close: finish(AnswerDecline); break;
    case WindowEvent::Tick: tick(elapsed); break;
    case WindowEvent::Exposed: break;
  }
}

// The header drags the window; a press on the closed accept button counts
// for nothing.
void PromptWindow::buttonDown(const WindowEvent& ev) {
  if (layout_.header.Contains(ev.x, ev.y) && !layout_.close.Contains(ev.x, ev.y)) {
    window_.BeginMove(ev);
    return;
  }
  const int t = targetAt(ev.x, ev.y);
  view_.pressed = t == TargetAccept && !view_.acceptOpen ? TargetNone : t;
}

void PromptWindow::buttonUp(int x, int y) {
  const int pressed = view_.pressed;
  view_.pressed = TargetNone;
  // A click counts only when released on the target it was pressed on, so sliding off a button
  // takes the press back.
  if (pressed == TargetNone || targetAt(x, y) != pressed) return;
  finish(pressed == TargetAccept ? AnswerAccept : AnswerDecline);
}

// Enter and Esc always decline: a barcode scanner ends its input with Enter.
void PromptWindow::keyDown(Key key) {
  switch (key) {
    case Key::Tab:
    case Key::Left:
    case Key::Right:
      view_.keyboard = true;
      view_.focus = view_.focus == TargetDecline && view_.acceptOpen ? TargetAccept : TargetDecline;
      break;
    case Key::Enter:
    case Key::Escape: finish(AnswerDecline); break;
    // Space acts on release in keyUp; the flag makes a release count only when its press was seen
    // here.
    case Key::Space: spaceDown_ = true; break;
    case Key::Other:
      // Other keys put the focus back on decline and drop a held Space, so a letter followed by a
      // space declines.
      view_.focus = TargetDecline;
      spaceDown_ = false;
      break;
  }
}

void PromptWindow::keyUp(Key key) {
  if (key != Key::Space || !spaceDown_) return;
  spaceDown_ = false;
  finish(view_.focus == TargetAccept && view_.acceptOpen ? AnswerAccept : AnswerDecline);
}

void PromptWindow::tick(Duration elapsed) {
  if (!prompt_.AcceptLabel.empty() && elapsed >= prompt_.Delay) view_.acceptOpen = true;
  if (prompt_.Timeout > Duration::zero() && elapsed >= prompt_.Timeout) finish(AnswerTimeout);
  if (done_) return;
  // Counts from 0, so t == 2 is the third tick, about 300 ms in, and t == 9 the tenth, about a
  // second in. The last branch runs on every other fifth tick, at 4, 14, 19 and so on; at 9 Raise
  // already keeps the window on top.
  const int t = ticks_++;
  if (t == 2) {
    Raise("вторая попытка");
  } else if (t == 9) {
    Raise("третья попытка");
  } else if ((t + 1) % 5 == 0) {
    window_.KeepOnTop();
  }
}

void PromptWindow::Raise(const std::string& reason) {
  window_.KeepOnTop();
  // The foreground is asked for on each call, but Flash runs once at most, as flashing_ is never
  // reset.
  if (!window_.TakeForeground() && !flashing_) {
    window_.Flash();
    flashing_ = true;
  }
  detail::Log(fmt::format("окно Мостина, {}: поверх={}, первый план={} (сейчас {}), мигает={}", reason,
                          window_.IsTopmost(), window_.IsForeground(), foregroundName(window_.ForegroundClass()),
                          flashing_));
}

namespace {

struct Drawn {
  std::unique_ptr<Fonts> fonts;
  Layout layout;
};

Result<Drawn> prepare(const Prompt& prompt, int dpi) {
  auto fonts = Fonts::Open(dpi);
  if (!fonts) return Fail(Wrap("окно подтверждения: шрифты", fonts.error()));
  Drawn d{std::move(*fonts), {}};
  d.layout = layoutPrompt(dpi, *d.fonts, prompt);
  return d;
}

}  // namespace

Result<Answer> RunPrompt(const Prompt& prompt, platform::Window& window, const std::atomic<bool>& cancel,
                         const std::function<Duration()>& now) {
  auto drawn = prepare(prompt, window.Dpi());
  if (!drawn) return Fail(drawn.error());
  const Layout& l = drawn->layout;
  Canvas canvas(l.width, l.height);
  PromptWindow pw(prompt, l, window);
  PaintPrompt(canvas, *drawn->fonts, l, prompt.Tone, pw.CurrentView());
  if (auto shown = window.Show(l.width, l.height); !shown) return Fail(shown.error());
  window.Put(canvas.Pixels());
  pw.Raise("показ");
  const Duration shownAt = now();
  window.StartTimer(tickPeriod);
  while (!pw.Done()) {
    const WindowEvent ev = window.Next();
    // cancel is read only after Next returns, so the timer's ticks keep a cancel from waiting for
    // user input.
    if (cancel.load()) pw.Close();
    const View before = pw.CurrentView();
    pw.Handle(ev, now() - shownAt);
    if (pw.Done()) break;
    // An exposed window needs its pixels again even when the view is the same.
    if (ev.kind != WindowEvent::Exposed && pw.CurrentView() == before) continue;
    PaintPrompt(canvas, *drawn->fonts, l, prompt.Tone, pw.CurrentView());
    window.Put(canvas.Pixels());
  }
  return pw.Result();
}

}  // namespace zm::desktop
