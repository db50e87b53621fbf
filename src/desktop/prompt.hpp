// The program's own confirmation window: what a caller asks and what the
// person at the computer answered.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/time.hpp"

namespace zm::desktop {

enum Tone : int { ToneNone = 0, ToneWarning = 1, ToneError = 2, ToneSuccess = 3 };
enum Answer : int { AnswerDecline = 0, AnswerAccept = 1, AnswerTimeout = 2 };

struct Fact {
  std::string Label, Value;
};

struct Prompt {
  std::string Title;        // the window's caption; not drawn inside
  std::string Instruction;  // the bold line under the header
  std::vector<Fact> Facts;  // a fact with a blank value is not shown
  std::string Content, Caution;
  int Tone = ToneNone;
  std::string DeclineLabel;  // always shown
  std::string AcceptLabel;   // empty: a one-button notice
  Duration Delay{0};         // accept stays disabled this long
  Duration Timeout{0};       // 0: never closes by itself
};

// The facts whose value is not blank after trimming, in order.
std::vector<Fact> ShownFacts(const std::vector<Fact>& facts);

// Shows the window and answers when it closes. One window at a time for the
// whole process; each showing runs on a thread of its own, never on the
// caller's executor. An error only when the window cannot be made (no display
// among them).
// Cancelling the awaiting coroutine closes the window as its close button
// does (AnswerDecline); cancelled while another window is shown, it gives
// ErrCanceled and shows nothing.
boost::asio::awaitable<Result<Answer>> Ask(Prompt prompt);
using AskFunc = std::function<boost::asio::awaitable<Result<Answer>>(Prompt)>;

// True when nobody may be sitting at this computer: a remote session.
bool IsRemoteSession();

// Receives the window's own log lines; discards them until set.
void SetLogHook(std::function<void(const std::string&)> hook);

namespace detail {
// Passes one line to the log hook.
void Log(const std::string& line);
}  // namespace detail

}  // namespace zm::desktop
