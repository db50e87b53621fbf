// The push channel: kept open while the computer is linked, reopened with
// backoff, watched by pings.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "agent/agent.hpp"

namespace zm::agent {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

constexpr Duration kChannelIdleCheck = 2s;
constexpr Duration kChannelMaxBackoff = 300s;
constexpr Duration kShortLived = 60s;
constexpr Duration kPingEvery = 30s;
constexpr Duration kPingLimit = 10s;

// Starting from 1 s, the waits grow 2, 4, 8 and so on to 256, then stay at 300 s.
Duration doubled(Duration d) { return std::min<Duration>(d * 2, kChannelMaxBackoff); }

}  // namespace

// Not a coroutine itself: shared_from_this runs at the call, and the loop's frame then holds the
// agent.
asio::awaitable<void> Agent::RunChannel(ScopePtr scope, DialChannel dial) {
  return runChannel(shared_from_this(), std::move(scope), std::move(dial));
}

asio::awaitable<void> Agent::runChannel(std::shared_ptr<Agent> self, ScopePtr scope, DialChannel dial) {
  Duration backoff{0};
  std::string lastLogged;
  while (!scope->IsCancelled()) {
    // Only checks the link; reopening a locked secret is left to the poll loop.
    if (!self->cfg_->Connected()) {
      if (!co_await self->clock_.Sleep(scope, kChannelIdleCheck)) co_return;
      continue;
    }
    auto channel = co_await dial(scope);
    if (!channel) {
      if (scope->IsCancelled()) co_return;
      // A long outage writes one line, not one per attempt.
      if (channel.error().Text() != lastLogged) {
        self->log("канал с сервером не открылся, задания забираются опросом: {}", channel.error());
        lastLogged = channel.error().Text();
      }
      backoff = backoff == Duration{0} ? 1s : doubled(backoff);
      if (!co_await self->clock_.Sleep(scope, backoff)) co_return;
      continue;
    }
    MonoTime opened = self->clock_.Mono();
    self->log("канал с сервером открыт: задания приходят сразу");
    // Each channel gets its own child scope, so BindingChanged can end this channel without ending
    // the loop. The stored function holds it weakly and does nothing once the scope is gone.
    auto child = scope->Child();
    {
      std::lock_guard lk(self->mu_);
      self->resetChannel_ = [weak = std::weak_ptr<Scope>(child)] {
        if (auto c = weak.lock()) c->Cancel();
      };
    }
    Error reason = co_await self->serveChannel(child, *channel);
    child->Cancel();
    {
      std::lock_guard lk(self->mu_);
      self->resetChannel_ = nullptr;
    }
    // Removes the channel's hold on the poll interval, so polling returns to its normal pace.
    self->setChannel(Duration{0});
    (void)(*channel)->Close();
    if (scope->IsCancelled()) co_return;
    self->log("канал с сервером закрыт: {}", reason);
    // A channel that lived at least 60 s starts over at 1 s. A shorter one doubles the previous
    // wait: after waiting 4 s and losing the channel within 10 s, the next wait is 8 s. This slows
    // down a server that accepts and then drops.
    backoff = backoff != Duration{0} && self->clock_.Mono() - opened < kShortLived ? doubled(backoff) : 1s;
    if (!co_await self->clock_.Sleep(scope, backoff)) co_return;
    // After a channel did open, the next failure is logged even if its text is the same as before.
    lastLogged.clear();
  }
}

// Reader and pinger share one child scope, and whichever stops first cancels it to end the other;
// the && then waits for both before the reason is chosen.
asio::awaitable<Error> Agent::serveChannel(ScopePtr scope, std::shared_ptr<ServerChannel> channel) {
  auto serve = scope->Child();
  auto readErr = std::make_shared<std::optional<Error>>();
  auto reading = readChannel(serve, channel, readErr);
  auto pinging = pinger(serve, channel);
  co_await (std::move(reading) && std::move(pinging));
  // The read error, unless the scope ended first (a failed ping, BindingChanged, shutdown).
  if (readErr->has_value()) co_return **readErr;
  co_return serve->Cause().value_or(ErrCanceled);
}

asio::awaitable<void> Agent::readChannel(ScopePtr serve, std::shared_ptr<ServerChannel> channel,
                                         std::shared_ptr<std::optional<Error>> readErr) {
  for (;;) {
    auto msg = co_await channel->Read(serve);
    if (!msg) {
      // A read that ended because the scope did is reported by its cause.
      if (!serve->IsCancelled()) *readErr = msg.error();
      break;
    }
    onMessage(*msg);
  }
  serve->Cancel();  // ends the pinger
}

// Types other than these three are ignored.
void Agent::onMessage(const ChannelMessage& m) {
  if (m.Type == "hello") {
    setChannel(m.PollSeconds > 0 ? ServerSeconds(m.PollSeconds) : configuredPoll());
    // Polls right away for jobs queued before the channel opened.
    jobs_.Signal();
  } else if (m.Type == "jobs") {
    jobs_.Signal();
  } else if (m.Type == "tsd.revoke") {
    TerminalRevokedFunc fn;
    {
      std::lock_guard lk(mu_);
      fn = terminalRevoked_;
    }
    if (fn && !m.DeviceID.empty()) fn(m.DeviceID);
  }
}

asio::awaitable<void> Agent::pinger(ScopePtr serve, std::shared_ptr<ServerChannel> channel) {
  // A steady beat: the time a ping takes does not push the next one back.
  MonoTime next = clock_.Mono() + kPingEvery;
  for (;;) {
    // If the next beat is already past, the wait is zero, never negative. A ping sent at 30 s that
    // takes 4 s is followed by a 26 s sleep, so the next goes out at 60 s.
    if (!co_await clock_.Sleep(serve, std::max<Duration>(next - clock_.Mono(), Duration{0}))) co_return;
    next += kPingEvery;
    auto limit = serve->Child();
    auto ping = channel->Ping(limit);
    auto timer = clock_.Sleep(limit, kPingLimit);
    auto r = co_await (std::move(ping) || std::move(timer));
    limit->Cancel();
    // Checked before the result is read, because a cancelled scope also ends the timer and would
    // look like a ping that ran out of time.
    if (serve->IsCancelled()) co_return;
    std::optional<Error> failed;
    if (r.index() == 1) failed = ErrDeadlineExceeded;
    else if (!std::get<0>(r)) failed = std::get<0>(r).error();
    if (failed) {
      // The error becomes the scope's cause. The reader sees the cancellation and stores no error
      // of its own, so serveChannel returns this one.
      serve->Cancel(Errorf("сервер не ответил на проверку связи: {}", *failed));
      co_return;
    }
  }
}

// A positive interval is also what shows the channel as up in the status.
void Agent::setChannel(Duration interval) {
  std::lock_guard lk(mu_);
  channelPoll_ = interval;
  status_.Channel = interval > Duration{0};
}

}  // namespace zm::agent
