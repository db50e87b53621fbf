// Simulated time for components that take a clock and a sleep: nothing
// waits for real, and Advance runs everything due in time order.
#pragma once

#include <map>
#include <memory>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "core/scope.hpp"
#include "core/waiters.hpp"
#include "scales/scales.hpp"

namespace zm::scales::testing {

class SimTime {
 public:
  explicit SimTime(boost::asio::io_context& ioc) : ioc_(ioc) {}

  SteadyTime Now() const { return now_; }
  std::function<SteadyTime()> Clock() {
    return [this] { return now_; };
  }
  SleepFunc Sleep() {
    return [this](ScopePtr scope, Duration d) { return sleep(this, std::move(scope), d); };
  }

  // Runs whatever is ready without moving the clock.
  void Run() {
    ioc_.restart();
    ioc_.poll();
  }

  // Wakes every sleeper with "ended" and lets the tasks finish, so no
  // suspended coroutine outlives the test.
  void Stop() {
    stopping_ = true;
    while (!sleepers_.empty()) {
      auto w = sleepers_.begin()->second;
      sleepers_.erase(sleepers_.begin());
      w->Open();
    }
    Run();
  }

  void Advance(Duration d) {
    SteadyTime target = now_ + d;
    Run();
    while (!sleepers_.empty() && sleepers_.begin()->first <= target) {
      auto it = sleepers_.begin();
      now_ = it->first;
      auto w = it->second;
      sleepers_.erase(it);
      w->Open();
      Run();
    }
    now_ = target;
    Run();
  }

 private:
  static boost::asio::awaitable<bool> sleep(SimTime* t, ScopePtr scope, Duration d) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (scope->IsCancelled() || t->stopping_) co_return false;
    auto w = std::make_shared<Waiters>();
    t->sleepers_.emplace(t->now_ + std::max(d, Duration::zero()), w);
    auto wake = w->Wait();
    auto done = scope->Done();
    auto r = co_await (std::move(wake) || std::move(done));
    co_return r.index() == 0 && !t->stopping_;
  }

  boost::asio::io_context& ioc_;
  SteadyTime now_{};
  bool stopping_ = false;
  std::multimap<SteadyTime, std::shared_ptr<Waiters>> sleepers_;
};

}  // namespace zm::scales::testing
