// Simulated time, a scripted cabinet, printers and a push channel for the
// agent's tests. Everything runs on one io_context driven by the test.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "agent/agent.hpp"

namespace zm::agent::testing {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Time that moves only when the test says so; every sleep is a timer on it.
// The wall clock follows it, except that someone may set it (JumpWall).
class SimClock {
 public:
  explicit SimClock(asio::io_context& ioc) : ioc_(ioc) {}

  Time Now() const { return kWallStart + (now_ - MonoTime{}) + wallSet_; }
  MonoTime Mono() const { return now_; }
  Clock AsClock() {
    return {[this] { return Now(); }, [this] { return now_; },
            [this](ScopePtr s, Duration d) { return sleep(this, std::move(s), d); }};
  }
  // The wall clock is set forward (or back): no timer moves.
  void JumpWall(Duration d) { wallSet_ += d; }

  // Runs what is ready, then moves time forward by d, firing each timer as it falls due.
  void Advance(Duration d) {
    MonoTime end = now_ + d;
    Settle();
    for (;;) {
      std::shared_ptr<Timer> next;
      for (auto& t : timers_)
        if (!t->done && t->due <= end && (!next || t->due < next->due)) next = t;
      if (!next) break;
      now_ = std::max(now_, next->due);
      next->done = true;
      next->fired.Signal();
      Settle();
    }
    now_ = end;
    std::erase_if(timers_, [](const auto& t) { return t->done; });
    Settle();
  }

  void Settle() {
    do ioc_.restart();
    while (ioc_.poll() > 0);
  }

 private:
  struct Timer {
    MonoTime due;
    SignalQueue fired;
    bool done = false;
  };
  struct Finish {
    std::shared_ptr<Timer> t;
    ~Finish() { t->done = true; }
  };

  static asio::awaitable<bool> sleep(SimClock* c, ScopePtr scope, Duration d) {
    if (scope->IsCancelled()) co_return false;
    auto t = std::make_shared<Timer>();
    t->due = d > MonoTime::max() - c->now_ ? MonoTime::max() : c->now_ + d;
    c->timers_.push_back(t);
    Finish finish{t};  // a sleep abandoned by a race is no longer due
    auto fired = t->fired.Wait();
    auto done = scope->Done();
    auto r = co_await (std::move(fired) || std::move(done));
    co_return r.index() == 0;
  }

  static constexpr Time kWallStart = Time(std::chrono::seconds(1'700'000'000));
  asio::io_context& ioc_;
  MonoTime now_ = MonoTime(std::chrono::hours(100));
  Duration wallSet_{0};
  std::vector<std::shared_ptr<Timer>> timers_;
};

// The cabinet as a script: each call takes the next answer.
class FakeAPI : public API {
 public:
  explicit FakeAPI(SimClock& c) : clock_(c) {}

  std::deque<Result<api::JobBatch>> polls;  // empty: no jobs
  std::deque<Result<std::vector<api::ServerPrinter>>> syncs;
  Result<void> reportResult = Ok();
  std::deque<Result<void>> reportResults;  // taken before reportResult
  std::function<void()> onPoll;

  std::vector<Time> pollTimes, syncTimes;
  std::vector<int> limits;
  std::vector<std::vector<api::PrinterReport>> synced;
  struct Report {
    int64_t id;
    std::string status, message;
    Time at;
  };
  std::vector<Report> reports;

  asio::awaitable<Result<api::JobBatch>> PollJobs(ScopePtr, int limit) override {
    pollTimes.push_back(clock_.Now());
    limits.push_back(limit);
    if (onPoll) onPoll();
    if (polls.empty()) co_return api::JobBatch{};
    auto r = std::move(polls.front());
    polls.pop_front();
    co_return r;
  }
  asio::awaitable<Result<void>> ReportJob(ScopePtr, int64_t id, std::string status, std::string message) override {
    reports.push_back({id, std::move(status), std::move(message), clock_.Now()});
    if (reportResults.empty()) co_return reportResult;
    auto r = std::move(reportResults.front());
    reportResults.pop_front();
    co_return r;
  }
  asio::awaitable<Result<std::vector<api::ServerPrinter>>> SyncPrinters(ScopePtr,
                                                                        std::vector<api::PrinterReport> r) override {
    syncTimes.push_back(clock_.Now());
    synced.push_back(std::move(r));
    if (syncs.empty()) co_return std::vector<api::ServerPrinter>{};
    auto res = std::move(syncs.front());
    syncs.pop_front();
    co_return res;
  }

  std::vector<Duration> PollGaps() const {
    std::vector<Duration> out;
    for (size_t i = 1; i < pollTimes.size(); ++i) out.push_back(pollTimes[i] - pollTimes[i - 1]);
    return out;
  }

 private:
  SimClock& clock_;
};

class FakePrinter : public printer::Printer {
 public:
  explicit FakePrinter(printer::Info i) : info_(std::move(i)) {}
  printer::Info Info() const override { return info_; }
  asio::awaitable<Result<void>> Print(std::string data, printer::OnSpooled spooled) override {
    printed.push_back(std::move(data));
    const int n = static_cast<int>(printed.size());
    if (queue.empty() && n == failAt) co_return Fail(failWith);
    if (!queue.empty()) spooled({queue, static_cast<uint32_t>(100 + n)});
    if (n == holdAt) co_await release.Wait();  // waits its turn in the queue
    if (n == failAt) co_return Fail(failWith);
    co_return Ok();
  }
  asio::awaitable<Result<void>> Follow(printer::Spooled job) override {
    followed.push_back(job.JobID);
    if (follows.empty()) co_return Fail(printer::ErrNotFollowed);
    auto r = std::move(follows.front());
    follows.pop_front();
    co_return r;
  }
  std::vector<std::string> printed;
  int failAt = 0;  // the copy (from 1) that fails
  Error failWith = Error("принтер не отвечает");
  std::string queue;  // set: a spooler's queue, copy n is its job 100 + n
  int holdAt = 0;     // the copy that waits in the queue until released
  SignalQueue release;
  std::deque<Result<void>> follows;  // answers to Follow; none left: not found now
  std::vector<uint32_t> followed;

 private:
  printer::Info info_;
};

class FakePrinters : public printer::Printers {
 public:
  std::shared_ptr<FakePrinter> Add(printer::Info i) {
    auto p = std::make_shared<FakePrinter>(i);
    list.push_back(i);
    printers[i.Key] = p;
    return p;
  }
  Result<std::shared_ptr<printer::Printer>> Open(const std::string& key) override {
    auto it = printers.find(key);
    if (it == printers.end()) return Fail(Errorf("принтер «{}» не найден на этом компьютере", key));
    return it->second;
  }
  config::Profile ProfileFor(const printer::Info&) override { return profile; }
  asio::awaitable<Result<std::vector<printer::Info>>> Refresh() override {
    ++refreshes;
    if (refreshError) co_return Fail(*refreshError);
    co_return list;
  }
  std::vector<printer::Info> Reported() override { return list; }

  std::vector<printer::Info> list;
  std::map<std::string, std::shared_ptr<FakePrinter>> printers;
  std::optional<Error> refreshError;
  config::Profile profile = config::DefaultProfile();
  int refreshes = 0;
};

// A push channel fed by the test.
class FakeChannel : public api::ServerChannel {
 public:
  void Push(std::string type, int pollSeconds = 0, std::string deviceID = "") {
    inbox.push_back(api::ChannelMessage{std::move(type), std::move(deviceID), pollSeconds});
    more.Signal();
  }
  void Break(Error e) {
    inbox.push_back(Fail(std::move(e)));
    more.Signal();
  }

  asio::awaitable<Result<api::ChannelMessage>> Read(ScopePtr scope) override {
    while (inbox.empty()) {
      auto w = more.Wait();
      auto d = scope->Done();
      auto r = co_await (std::move(w) || std::move(d));
      if (r.index() == 1) co_return Fail(scope->Cause().value_or(ErrCanceled));
    }
    auto m = std::move(inbox.front());
    inbox.pop_front();
    co_return m;
  }
  asio::awaitable<Result<void>> Ping(ScopePtr scope) override {
    ++pings;
    if (answerPings && pingTakes > Duration{0}) {
      if (!co_await sleep(scope, pingTakes)) co_return Fail(scope->Cause().value_or(ErrCanceled));
      co_return Ok();
    }
    if (answerPings) co_return Ok();
    auto done = scope->Done();
    co_await std::move(done);
    co_return Fail(scope->Cause().value_or(ErrCanceled));
  }
  Result<void> Close() override {
    closed = true;
    return Ok();
  }

  std::deque<Result<api::ChannelMessage>> inbox;
  SignalQueue more;
  bool answerPings = true;
  Duration pingTakes{0};  // with sleep, how long a pong takes to come
  SleepFunc sleep;
  int pings = 0;
  bool closed = false;
};

}  // namespace zm::agent::testing
