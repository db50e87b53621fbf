// One showing of a prompt: the keyboard and mouse rules, the timer, the
// fight for the foreground, and the answer, fixed once.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "desktop/layout.hpp"
#include "desktop/paint.hpp"
#include "platform/window.hpp"

namespace zm::desktop {

class PromptWindow {
 public:
  PromptWindow(const Prompt& prompt, const Layout& layout, platform::Window& window);

  // elapsed: time since the window was shown (read by ticks).
  void Handle(const platform::WindowEvent& ev, Duration elapsed);
  // Ends as a closed window does.
  void Close() { finish(AnswerDecline); }
  // Keeps it above others, tries to take the foreground, flashes when that
  // fails, and logs how it went.
  void Raise(const std::string& reason);

  bool Done() const { return done_; }
  Answer Result() const { return answer_; }
  const View& CurrentView() const { return view_; }

 private:
  int targetAt(int x, int y) const;
  void buttonDown(const platform::WindowEvent& ev);
  void buttonUp(int x, int y);
  void keyDown(platform::Key key);
  void keyUp(platform::Key key);
  void tick(Duration elapsed);
  void finish(Answer a);

  const Prompt& prompt_;
  const Layout& layout_;
  platform::Window& window_;
  View view_;
  bool spaceDown_ = false;
  bool done_ = false;
  Answer answer_ = AnswerDecline;
  int ticks_ = 0;
  bool flashing_ = false;
};

// Shows the prompt in the window and runs it until it is answered; an error
// when it cannot be drawn or shown. Closes like the window's close button once
// cancel is set. now is a monotonic clock.
Result<Answer> RunPrompt(const Prompt& prompt, platform::Window& window, const std::atomic<bool>& cancel,
                         const std::function<Duration()>& now);

}  // namespace zm::desktop
