/*
 * Tests the retry loop waitFor on a made-up clock, so its 15 seconds cost no real time. FakeTime
 * supplies both the clock and the sleep, and the loop sees time pass only through its own sleeps.
 * The tests count the attempts for success, for running out of time and for an error not worth
 * retrying.
 */
#include <gtest/gtest.h>

#include "app/single_instance.hpp"

namespace zm::app {
namespace {

using namespace std::chrono;

struct FakeTime {
  MonoTime now{seconds(1000)};
  std::vector<Duration> slept;
  MonoFunc Now() {
    return [this] { return now; };
  }
  std::function<void(Duration)> Sleep() {
    // Without moving the clock here, a loop whose attempts go on failing would never reach its
    // deadline.
    return [this](Duration d) {
      slept.push_back(d);
      now += d;
    };
  }
};

TEST(WaitFor, RetriesUntilTheOldCopyIsGone) {
  FakeTime t;
  int calls = 0;
  auto attempt = [&]() -> Result<void> {
    if (++calls < 4) return Fail(ErrAlreadyRunning);
    return Ok();
  };
  EXPECT_TRUE(waitFor(attempt, seconds(15), milliseconds(200), t.Now(), t.Sleep()));
  EXPECT_EQ(calls, 4);
  // Four attempts have three pauses between them; no sleep follows the success.
  EXPECT_EQ(t.slept, std::vector<Duration>(3, milliseconds(200)));
}

TEST(WaitFor, GivesUpAfterTotalWithTheLastResult) {
  FakeTime t;
  int calls = 0;
  auto attempt = [&]() -> Result<void> {
    ++calls;
    return Fail(ErrAlreadyRunning);
  };
  auto r = waitFor(attempt, seconds(15), milliseconds(200), t.Now(), t.Sleep());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrAlreadyRunning));
  EXPECT_EQ(calls, 76);  // the first try and one after each of 75 steps
}

TEST(WaitFor, OtherErrorsEndAtOnce) {
  FakeTime t;
  int calls = 0;
  auto r = waitFor([&]() -> Result<void> {
    ++calls;
    return Fail("нет доступа");
  }, seconds(15), milliseconds(200), t.Now(), t.Sleep());
  EXPECT_FALSE(r);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace zm::app
