/*
 * Tests when a health book calls a printer offline, with its clock, queue check, dial and first
 * wait all supplied by the fixture. A test sets the fake answers, asks through get, which runs the
 * io_context until the coroutine has answered, and moves now by hand when the next check must fall
 * due. Checks and dials go on in the background, so both count their starts and their ends, and a
 * test waits for the right count before it asks again.
 */
#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/waiters.hpp"
#include "printer/health.hpp"

namespace zm::printer {

// GoogleTest finds this by argument-dependent lookup, so it has to stand in Health's own namespace
// and not in the unnamed one below.
void PrintTo(const Health& h, std::ostream* os) { *os << "{" << h.Offline << ", \"" << h.Reason << "\"}"; }

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs the loop until pred holds (real time is only a safety net).
template <class Pred>
void runUntil(asio::io_context& ioc, Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!pred() && std::chrono::steady_clock::now() < deadline) {
    // An io_context that ran out of work stays stopped until restart, and run_for would then
    // return at once. The short slices let pred be looked at again when another thread changed
    // what it reads.
    ioc.restart();
    ioc.run_for(5ms);
  }
  ASSERT_TRUE(pred());
}

class HealthTest : public ::testing::Test {
 protected:
  HealthTest() {
    book = std::make_shared<healthBook>(
        ioc.get_executor(), [this] { return now; },
        [this](const Info&) {
          ++queueChecks;
          // This blocks the whole thread, unlike dialGate, which only suspends a coroutine. The
          // slow-check test gets its answer while the gate is shut, so the book has to run this
          // check off the loop's thread; hence the atomic counters.
          if (queueGate) queueGate->wait();
          std::string r = queueProblem;
          ++queueDone;
          return r;
        },
        [this](std::string host, int port) -> asio::awaitable<Result<void>> {
          // Noted before the gate, so a test sees a dial that has started but not ended. Host and
          // port are joined plainly, without brackets for IPv6.
          dialed.push_back(host + ":" + std::to_string(port));
          if (dialGate) co_await dialGate->Wait();
          ++dialsDone;
          if (reachable) co_return Ok();
          co_return Fail("dial tcp: connection refused");
        });
    // The bounded first wait lasts until cancelled unless a test ends it at once.
    book->wait = [this](ScopePtr, Duration d) -> asio::awaitable<bool> {
      EXPECT_EQ(d, 500ms);
      if (firstWaitElapses) co_return true;
      auto never = std::make_shared<Waiters>();
      co_await never->Wait();
      co_return false;
    };
  }

  // Returns once the answer is in. A probe that the call started may still be pending then, and
  // goes on in the next runUntil.
  Health get(const Info& info) {
    std::optional<Health> out;
    asio::co_spawn(ioc, book->get(info), [&](std::exception_ptr, Health h) { out = h; });
    runUntil(ioc, [&] { return out.has_value(); });
    return *out;
  }

  asio::io_context ioc;
  MonoTime now = MonoTime(std::chrono::hours(480000));
  std::shared_ptr<healthBook> book;
  std::string queueProblem;
  std::shared_future<void>* queueGate = nullptr;
  std::atomic<int> queueChecks = 0, queueDone = 0;
  std::shared_ptr<Waiters> dialGate;
  std::vector<std::string> dialed;
  int dialsDone = 0;
  bool reachable = false;
  bool firstWaitElapses = false;

  const Info queue{.Key = "spooler:Этикетки", .Name = "Этикетки", .Kind = "spooler"};
  const Info net1{.Key = "tcp:10.0.0.5:9100", .Name = "Склад", .Kind = "tcp", .Host = "10.0.0.5", .TCP = 9100};
  const Info net2{.Key = "tcp:fe80::1:9100", .Name = "Цех", .Kind = "tcp", .Host = "fe80::1", .TCP = 9100};
};

TEST_F(HealthTest, FirstQueueAnswerWaitsForAQuickCheck) {
  queueProblem = "печать на «Этикетки» приостановлена";
  EXPECT_EQ(get(queue), (Health{true, "печать на «Этикетки» приостановлена"}));
  // Within 5 s the answer comes from memory.
  queueProblem.clear();
  // 4 s after the check is still inside the 5 s; the further 1 s below reaches them exactly, and
  // that already counts as due.
  now += 4s;
  EXPECT_EQ(get(queue), (Health{true, "печать на «Этикетки» приостановлена"}));
  EXPECT_EQ(queueChecks, 1);
  // Due again: the check starts, the answer stays until it finishes.
  now += 1s;
  get(queue);
  runUntil(ioc, [&] { return queueDone == 2; });
  EXPECT_EQ(get(queue), Health{});
  EXPECT_EQ(queueChecks, 2);
}

TEST_F(HealthTest, SlowFirstQueueCheckAnswersOnlineThenTheFault) {
  std::promise<void> release;
  // The fixture keeps only a pointer to this, so it must live until the check is past it. Waiting
  // for queueDone before the test ends sees to that.
  std::shared_future<void> gate = release.get_future().share();
  queueGate = &gate;
  firstWaitElapses = true;
  queueProblem = "печать на «Этикетки» приостановлена";
  EXPECT_EQ(get(queue), Health{});
  // Still running: no second check, same answer.
  EXPECT_EQ(get(queue), Health{});
  release.set_value();
  runUntil(ioc, [&] { return queueDone == 1; });
  EXPECT_EQ(get(queue), (Health{true, "печать на «Этикетки» приостановлена"}));
  EXPECT_EQ(queueChecks, 1);
}

TEST_F(HealthTest, NetworkPrinterOfflineOnlyAfterTwoFailedProbes) {
  EXPECT_EQ(get(net1), Health{});  // never waits for the network
  runUntil(ioc, [&] { return dialsDone == 1; });
  EXPECT_EQ(get(net1), Health{});  // one failure is not enough, and not due yet
  // The clock has not moved since the first probe, so the second question dialled nothing.
  EXPECT_EQ(dialed.size(), 1u);

  now += 60s;
  get(net1);
  runUntil(ioc, [&] { return dialsDone == 2; });
  EXPECT_EQ(get(net1), (Health{true, "принтер «Склад» не на связи"}));

  // The answer stands until the next probe has finished.
  reachable = true;
  // Set before the clock moves, so the third probe is held in the dial and the old answer can be
  // seen standing. After Open a single success is enough to clear the fault.
  dialGate = std::make_shared<Waiters>();
  now += 60s;
  EXPECT_EQ(get(net1), (Health{true, "принтер «Склад» не на связи"}));
  dialGate->Open();
  runUntil(ioc, [&] { return dialsDone == 3; });
  EXPECT_EQ(get(net1), Health{});
  EXPECT_EQ(dialed, (std::vector<std::string>(3, "10.0.0.5:9100")));
}

TEST_F(HealthTest, OneNetworkProbeAtATime) {
  dialGate = std::make_shared<Waiters>();
  get(net1);
  get(net2);
  // The dial to net1 is still held, so asking about net2 started nothing and was not queued
  // either: net2 has to be asked again below.
  EXPECT_EQ(dialed, std::vector<std::string>{"10.0.0.5:9100"});
  dialGate->Open();
  runUntil(ioc, [&] { return dialsDone == 1; });
  get(net2);
  runUntil(ioc, [&] { return dialsDone == 2; });
  EXPECT_EQ(dialed, (std::vector<std::string>{"10.0.0.5:9100", "fe80::1:9100"}));
}

}  // namespace
}  // namespace zm::printer
