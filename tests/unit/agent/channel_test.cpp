/*
 * Drives the agent's channel loop in simulated time, with scripted channels in place of a network.
 * A test queues channels or errors in a Dialer, passes its function to StartChannel, then moves
 * the rig's clock. Reconnects are judged by the times the Dialer noted, and the rest by the fake
 * channel's flags, the poll times and the logged lines. The script has to be filled before the
 * clock reaches the dial that takes it, because a dial that finds it empty fails.
 */
#include <gtest/gtest.h>

#include "rig.hpp"

namespace zm::agent::testing {
namespace {

// Hands out scripted channels (or errors) and notes when it was asked.
struct Dialer {
  explicit Dialer(Rig& r) : rig(r) {}
  DialChannel Func() {
    // The returned function keeps a pointer to this Dialer, so the Dialer must outlive every dial
    // made through it.
    return [this](ScopePtr) { return dial(this); };
  }
  // Dials take channels in the order of these calls. The script and the test share the same
  // object, so messages can be pushed before the channel is dialed.
  std::shared_ptr<FakeChannel> Channel() {
    auto c = std::make_shared<FakeChannel>();
    script.push_back(c);
    return c;
  }
  // Time from each dial to the next, so n dials give n - 1 gaps and fewer than two give none. A
  // gap includes the time a channel stayed open, not just the backoff.
  std::vector<Duration> Gaps() const {
    std::vector<Duration> out;
    for (size_t i = 1; i < times.size(); ++i) out.push_back(times[i] - times[i - 1]);
    return out;
  }

  Rig& rig;
  std::deque<Result<std::shared_ptr<FakeChannel>>> script;
  std::vector<Time> times;

 private:
  static asio::awaitable<Result<std::shared_ptr<ServerChannel>>> dial(Dialer* d) {
    // Noted before the script is looked at, so failed dials count as well.
    d->times.push_back(d->rig.clock.Now());
    if (d->script.empty()) co_return Fail(Errorf("{}: {}", api::ErrUnreachable, Error("нет сети")));
    auto next = std::move(d->script.front());
    d->script.pop_front();
    if (!next) co_return Fail(next.error());
    co_return std::shared_ptr<ServerChannel>(*next);
  }
};

Error refused403() { return api::MakeAPIError({.Status = 403, .Message = "канал: сервер ответил 403"}); }

// Twelve scripted failures give the eleven gaps checked: 1 to 256 s add up to 511 s, two of 300 s
// bring it to 1111 s, well inside the 30 minutes. The same reason eleven times running makes one
// log line, and a new reason makes another.
TEST(Channel, DialFailuresAreLoggedOnceAndBackOffToFiveMinutes) {
  Rig rig;
  Dialer dialer(rig);
  for (int i = 0; i < 11; ++i) dialer.script.push_back(Fail(refused403()));
  dialer.script.push_back(Fail(Error("другая причина")));
  rig.StartChannel(dialer.Func());
  rig.clock.Advance(std::chrono::minutes(30));
  std::vector<Duration> want{1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 300s, 300s};
  auto gaps = dialer.Gaps();
  ASSERT_GE(gaps.size(), want.size());
  EXPECT_EQ(std::vector<Duration>(gaps.begin(), gaps.begin() + want.size()), want);
  EXPECT_EQ(rig.Count("канал с сервером не открылся, задания забираются опросом: канал: сервер ответил 403"), 1u);
  EXPECT_EQ(rig.Count("канал с сервером не открылся, задания забираются опросом: другая причина"), 1u);
}

// Even one attempt would leave a time in the Dialer, since the empty script fails only after
// noting it.
TEST(Channel, NotLinkedMeansNoDial) {
  Rig rig(false);
  Dialer dialer(rig);
  rig.StartChannel(dialer.Func());
  rig.clock.Advance(30s);
  EXPECT_TRUE(dialer.times.empty());
}

TEST(Channel, HelloStretchesPollingUntilTheChannelCloses) {
  struct Case {
    int hello, server;
    Duration wantGap;
  };
  // The longer of the two intervals wins: 30 against 5 gives 30 s, 30 against 60 gives 60 s. With
  // both at zero the gap is 2 s.
  for (const auto& c : std::vector<Case>{{30, 5, 30s}, {0, 0, 2s}, {30, 60, 60s}}) {
    Rig rig;
    Dialer dialer(rig);
    auto ch = dialer.Channel();
    // FakeAPI calls onPoll before it looks at its queue, so the batch pushed here answers the very
    // poll that is running.
    rig.api->onPoll = [&] { rig.api->polls.push_back(api::JobBatch{{}, c.server}); };
    rig.Start();
    rig.StartChannel(dialer.Func());
    EXPECT_EQ(rig.Count("канал с сервером открыт: задания приходят сразу"), 1u);
    ch->Push("hello", c.hello);
    rig.clock.Settle();
    EXPECT_TRUE(rig.agent->Status().Channel) << c.hello;
    rig.clock.Advance(Duration(c.wantGap) * 3);
    auto gaps = rig.api->PollGaps();
    ASSERT_GE(gaps.size(), 3u);
    EXPECT_EQ(gaps[0], 0s);  // "hello" also asks for a poll at once
    EXPECT_EQ(gaps[1], c.wantGap) << c.hello << " " << c.server;
    EXPECT_EQ(gaps[2], c.wantGap) << c.hello << " " << c.server;

    ch->Break(Error("websocket: close 1001 going away"));
    rig.clock.Settle();
    EXPECT_FALSE(rig.agent->Status().Channel);
    EXPECT_TRUE(ch->closed);
    EXPECT_EQ(rig.Count("канал с сервером закрыт: websocket: close 1001 going away"), 1u);
  }
}

TEST(Channel, AJobsMessagePollsAtOnce) {
  Rig rig;
  Dialer dialer(rig);
  auto ch = dialer.Channel();
  rig.Start();
  rig.StartChannel(dialer.Func());
  rig.clock.Advance(500ms);
  ASSERT_EQ(rig.api->pollTimes.size(), 1u);
  ch->Push("something new");  // ignored
  ch->Push("jobs");
  rig.clock.Settle();
  EXPECT_EQ(rig.api->pollTimes.size(), 2u);
  EXPECT_EQ(rig.api->pollTimes[1], rig.clock.Now());
  // This reaches 2.4 s. The poll due at 2 s under the old schedule does not come, because the one
  // at 500 ms started the 2 s wait afresh.
  rig.clock.Advance(1900ms);
  EXPECT_EQ(rig.api->pollTimes.size(), 2u);
}

TEST(Channel, TerminalRevocationNeedsADeviceID) {
  Rig rig;
  Dialer dialer(rig);
  auto ch = dialer.Channel();
  std::vector<std::string> revoked;
  rig.StartChannel(dialer.Func());
  ch->Push("tsd.revoke", 0, "T-1");  // no handler yet: nothing happens
  // Lets the T-1 message be consumed while no handler is set; otherwise the handler set next would
  // receive it.
  rig.clock.Settle();
  rig.agent->SetTerminalRevoked([&](const std::string& id) { revoked.push_back(id); });
  ch->Push("tsd.revoke", 0, "");
  ch->Push("tsd.revoke", 0, "T-2");
  rig.clock.Settle();
  EXPECT_EQ(revoked, std::vector<std::string>{"T-2"});
}

// The ping goes out at 30 s and has 10 s to be answered, so the channel is still open at 39 s and
// closed at 40 s. The redial follows after the 1 s backoff, at 41 s.
TEST(Channel, ASilentServerIsDroppedWithinFortySeconds) {
  Rig rig;
  Dialer dialer(rig);
  auto ch = dialer.Channel();
  ch->answerPings = false;
  auto next = dialer.Channel();
  rig.StartChannel(dialer.Func());
  ch->Push("hello", 30);
  rig.clock.Advance(39s);
  EXPECT_FALSE(ch->closed);
  rig.clock.Advance(1s);
  EXPECT_TRUE(ch->closed);
  EXPECT_EQ(ch->pings, 1);
  EXPECT_FALSE(rig.agent->Status().Channel);
  EXPECT_EQ(rig.Count("канал с сервером закрыт: сервер не ответил на проверку связи: время ожидания истекло"), 1u);
  rig.clock.Advance(1s);
  ASSERT_EQ(dialer.times.size(), 2u);
  EXPECT_EQ(dialer.times[1] - dialer.times[0], 41s);
}

TEST(Channel, AnsweredPingsKeepTheChannelOpen) {
  Rig rig;
  Dialer dialer(rig);
  auto ch = dialer.Channel();
  rig.StartChannel(dialer.Func());
  rig.clock.Advance(95s);
  EXPECT_EQ(ch->pings, 3);
  EXPECT_FALSE(ch->closed);
}

TEST(Channel, SlowPongsDoNotPushThePingsBack) {
  Rig rig;
  Dialer dialer(rig);
  auto ch = dialer.Channel();
  ch->pingTakes = 5s;
  // Pongs are delayed on the simulated clock, so the 5 s pass only through Advance.
  ch->sleep = rig.clock.AsClock().Sleep;
  rig.StartChannel(dialer.Func());
  rig.clock.Advance(95s);
  // Were the interval counted from the pong, pings would fall at 30, 65 and 100 s, and only two
  // would fit into 95 s.
  EXPECT_EQ(ch->pings, 3);  // at 30, 60 and 90 s
  EXPECT_FALSE(ch->closed);
}

TEST(Channel, BindingChangedReopensTheChannel) {
  Rig rig;
  Dialer dialer(rig);
  auto first = dialer.Channel();
  auto second = dialer.Channel();
  rig.StartChannel(dialer.Func());
  first->Push("hello", 30);
  rig.clock.Advance(5s);
  // The open channel is closed as cancelled, and the next dial comes after the usual 1 s wait.
  rig.agent->BindingChanged();
  rig.clock.Settle();
  EXPECT_TRUE(first->closed);
  EXPECT_FALSE(rig.agent->Status().Channel);
  EXPECT_EQ(rig.Count("канал с сервером закрыт: действие отменено"), 1u);
  rig.clock.Advance(1s);
  EXPECT_EQ(dialer.times.size(), 2u);
  EXPECT_FALSE(second->closed);
}

// Dials fall at 0, 1, 13 and 84 s. The second channel lives 10 s and is followed by a 2 s wait,
// making a gap of 12 s; the third lives 70 s and is followed by 1 s, making 71 s.
TEST(Channel, ShortLivedChannelsKeepDoublingTheBackoff) {
  Rig rig;
  Dialer dialer(rig);
  dialer.script.push_back(Fail(refused403()));
  auto shortLived = dialer.Channel();
  auto longLived = dialer.Channel();
  dialer.Channel();
  rig.StartChannel(dialer.Func());
  rig.clock.Advance(1s);  // after the failed dial
  rig.clock.Advance(10s);
  shortLived->Break(Error("EOF"));
  rig.clock.Advance(2s);  // doubled: it lived under a minute
  rig.clock.Advance(70s);
  longLived->Break(Error("EOF"));
  rig.clock.Advance(1s);  // a channel that lived a minute starts over
  EXPECT_EQ(dialer.Gaps(), (std::vector<Duration>{1s, 12s, 71s}));
}

TEST(Channel, ShutdownEndsBothLoopsQuietly) {
  Rig rig;
  Dialer dialer(rig);
  auto ch = dialer.Channel();
  rig.Start();
  rig.StartChannel(dialer.Func());
  // Counted after the start, so the lines logged on opening do not matter and any line added by
  // the shutdown shows up.
  size_t lines = rig.logs.size();
  rig.scope->Cancel();
  rig.clock.Settle();
  EXPECT_TRUE(rig.runEnded);
  EXPECT_TRUE(rig.channelEnded);
  EXPECT_TRUE(ch->closed);
  EXPECT_EQ(rig.logs.size(), lines);
}

}  // namespace
}  // namespace zm::agent::testing
