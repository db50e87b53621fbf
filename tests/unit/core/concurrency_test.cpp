/*
 * Tests the building blocks for coroutines: cancellation scopes, a one-place signal, a group of
 * background tasks and running a task on another executor. Most tests drive a coroutine to its end
 * on an io_context and then check what it left in local variables. The races are set up with the
 * || operator, which cancels the losing branch and waits for it to end. A primitive that ignores
 * cancellation would therefore hang the test instead of slipping through.
 */
#include <atomic>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "core/scope.hpp"
#include "core/signal_queue.hpp"
#include "core/spawn_on.hpp"
#include "core/task_group.hpp"

namespace zm {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Runs the coroutine to completion on a fresh io_context.
template <class F>
void runCoro(F f) {
  asio::io_context ioc;
  std::exception_ptr failure;
  // An exception inside the coroutine is stored here and thrown again after run returns, so it
  // reaches the test body as an ordinary one.
  asio::co_spawn(ioc, f(), [&](std::exception_ptr e) { failure = e; });
  ioc.run();
  if (failure) std::rethrow_exception(failure);
}

TEST(Scope, CancelWakesWaitersAndChildrenWithTheCause) {
  auto root = Scope::Make();
  auto child = root->Child();
  auto grandchild = child->Child();
  int ran = 0;
  // The registration has to stay alive: letting go of it takes the callback off, as the next test
  // shows.
  auto reg = grandchild->OnCancel([&] { ++ran; });
  runCoro([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [root]() -> asio::awaitable<void> {
      root->Cancel(Error("стоп"));
      co_return;
    }, asio::detached);
    // Only the root is cancelled, so the wake-up and its cause have to travel down two levels to
    // get here.
    co_await grandchild->Done();
  });
  EXPECT_EQ(ran, 1);
  ASSERT_TRUE(grandchild->Cause());
  EXPECT_EQ(grandchild->Cause()->Text(), "стоп");
  // Later cancellations change nothing.
  grandchild->Cancel(Error("другое"));
  EXPECT_EQ(grandchild->Cause()->Text(), "стоп");
  EXPECT_FALSE(root->Child()->Cause()->Text().empty());  // a child of a cancelled scope starts cancelled
}

TEST(Scope, ReleasedRegistrationDoesNotRun) {
  auto s = Scope::Make();
  int ran = 0;
  { auto reg = s->OnCancel([&] { ++ran; }); }
  s->Cancel();
  EXPECT_EQ(ran, 0);
}

TEST(Scope, LosingDoneBranchIsCancelledNotLeaked) {
  auto s = Scope::Make();
  runCoro([&]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 0ms);
    // The timer is due at once and wins as index 0. Done has no cancelled scope to wake it, so it
    // must end through the cancellation that || sends.
    auto r = co_await (t.async_wait(asio::use_awaitable) || s->Done());
    EXPECT_EQ(r.index(), 0u);
  });
  EXPECT_FALSE(s->IsCancelled());
}

TEST(Scope, TimeoutCancelsWithDeadlineExceeded) {
  auto root = Scope::Make();
  runCoro([&]() -> asio::awaitable<void> {
    auto t = root->WithTimeout(co_await asio::this_coro::executor, 1ms);
    co_await t->Done();
    EXPECT_TRUE(t->Cause()->Is(ErrDeadlineExceeded));
  });
  // The deadline belongs to the child scope; running out of time must not reach up to the parent.
  EXPECT_FALSE(root->IsCancelled());
}

TEST(Scope, SleepForEndsEarlyWhenCancelled) {
  auto s = Scope::Make();
  // Starts as true, so the false at the end can only come from SleepFor.
  bool slept = true;
  runCoro([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [s]() -> asio::awaitable<void> {
      s->Cancel();
      co_return;
    }, asio::detached);
    slept = co_await SleepFor(s, 1h);
  });
  EXPECT_FALSE(slept);
}

TEST(SignalQueue, HoldsAtMostOneSignal) {
  SignalQueue q;
  q.Signal();
  q.Signal();
  // Two signals were sent and only one can be taken: the second merged into the one already
  // pending.
  EXPECT_TRUE(q.TryTake());
  EXPECT_FALSE(q.TryTake());
  int woken = 0;
  runCoro([&]() -> asio::awaitable<void> {
    q.Signal();
    q.Signal();
    co_await q.Wait();
    ++woken;
    // Nothing pending now: a wait must not complete before the next signal.
    asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
    auto r = co_await (t.async_wait(asio::use_awaitable) || q.Wait());
    EXPECT_EQ(r.index(), 0u);
  });
  EXPECT_EQ(woken, 1);
}

TEST(SignalQueue, SignalFromAnotherThreadWakesWaiter) {
  Runtime rt(2);
  rt.Start();
  SignalQueue q;
  std::atomic<bool> done{false};
  asio::co_spawn(rt.Strand(), [&]() -> asio::awaitable<void> {
    co_await q.Wait();
    done = true;
  }, asio::detached);
  // Stops as soon as the waiter has answered, and gives up after about two seconds, so a lost
  // wake-up fails the test and does not hang it.
  for (int i = 0; i < 2000 && !done; ++i) {
    q.Signal();
    std::this_thread::sleep_for(1ms);
  }
  // The workers are stopped before the result is read and before q and done go out of scope, since
  // the coroutine refers to both.
  rt.Stop();
  EXPECT_TRUE(done);
}

TEST(TaskGroup, CancelStopsTasksAndIdleCompletes) {
  std::vector<std::string> logged;
  auto logger = std::make_shared<Logger>([&](std::string_view m) { logged.emplace_back(m); });
  asio::io_context ioc;
  TaskGroup group(logger);
  auto forever = []() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 24h);
    co_await t.async_wait(asio::use_awaitable);
  };
  group.Spawn(asio::make_strand(ioc), forever(), "вечная");
  group.Spawn(asio::make_strand(ioc), forever(), "вечная-2");
  group.Spawn(ioc.get_executor(), []() -> asio::awaitable<void> {
    // The co_return below is never reached, but it makes the lambda a coroutine, so the throw
    // happens when the group runs the task and not while it is being created.
    throw std::runtime_error("сломалась");
    co_return;
  }(), "сбойная");
  bool idle = false;
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
    co_await t.async_wait(asio::use_awaitable);
    // Three tasks were spawned. The pause gave the failing one time to end, which leaves the two
    // long ones.
    EXPECT_EQ(group.Running(), 2u);
    group.Cancel();
    // Cancel only asks the tasks to stop; Idle waits until they have ended.
    co_await group.Idle();
    idle = true;
  }, asio::detached);
  ioc.run();
  EXPECT_TRUE(idle);
  EXPECT_EQ(group.Running(), 0u);
  // The escaped exception is logged; a cancellation is not.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "задача «сбойная» прервана: сломалась");
}

asio::awaitable<int> waitThenAnswer(std::chrono::microseconds d, int answer) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  co_return answer;
}

asio::awaitable<void> waitFor(std::chrono::microseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(SpawnOn, ReturnsTheValueOrTheExceptionOnTheCallersExecutor) {
  asio::io_context ioc;
  auto home = asio::make_strand(ioc);
  auto strand = asio::make_strand(ioc);
  bool ran = false;
  asio::co_spawn(home, [&]() -> asio::awaitable<void> {
    // The task runs on strand, but the caller must resume on home, which the next line checks. The
    // exception below has to cross between them in the same way.
    EXPECT_EQ(co_await SpawnOn(strand, waitThenAnswer(0us, 42)), 42);
    EXPECT_TRUE(home.running_in_this_thread());
    auto failing = []() -> asio::awaitable<int> {
      throw std::runtime_error("сломалась");
      co_return 0;
    };
    EXPECT_THROW(co_await SpawnOn(strand, failing()), std::runtime_error);
    ran = true;
  }, asio::detached);
  ioc.run();
  EXPECT_TRUE(ran);
}

TEST(SpawnOn, TheCallersCancellationStopsTheTask) {
  runCoro([]() -> asio::awaitable<void> {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto started = std::chrono::steady_clock::now();
    // Index 1 means the 1 ms wait won. As || also waits for the loser, a cancellation that did not
    // reach the other strand would keep this line for an hour.
    auto r = co_await (SpawnOn(strand, waitThenAnswer(std::chrono::hours(1), 1)) || waitFor(1000us));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  });
}

// The task on its strand ends just as the caller on another is cancelled: a
// late cancellation must find nothing freed (the sanitizer build sees it).
TEST(SpawnOn, ATaskEndingAsItsCallerIsCancelledTouchesNothingFreed) {
  asio::io_context ioc(2);
  std::atomic<int> rounds{0};
  auto caller = [&](unsigned seed) -> asio::awaitable<void> {
    // Each caller has a fixed seed of its own, so the chosen delays are the same on every run,
    // though the timing between threads is not.
    std::minstd_rand rnd(seed);
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 2000; ++i) {
      // Both delays lie between 0 and 49 microseconds, so either side may finish first and the
      // ends often nearly meet.
      auto task = waitThenAnswer(std::chrono::microseconds(rnd() % 50), 1);
      // A new strand for each round lets the task end on one thread while the caller is being
      // cancelled on the other.
      co_await (SpawnOn(asio::make_strand(ex), std::move(task)) || waitFor(std::chrono::microseconds(rnd() % 50)));
      ++rounds;
    }
  };
  for (unsigned k = 0; k < 4; ++k) asio::co_spawn(asio::make_strand(ioc), caller(k + 1), asio::detached);
  // Two threads run the same io_context. With one, the end of the task and the cancellation could
  // not overlap.
  std::thread second([&] { ioc.run(); });
  ioc.run();
  second.join();
  // Four callers with 2000 rounds each; a smaller count would mean that a caller stopped early.
  EXPECT_EQ(rounds.load(), 8000);
}

}  // namespace
}  // namespace zm
