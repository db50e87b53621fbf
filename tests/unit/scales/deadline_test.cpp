/*
 * Checks who wins when a deadline and the operation it guards end together. A fake operation
 * completes only when cancelled, with an outcome the test picks, and a zero deadline makes that
 * cancellation come at once. The result must count as expired only if the operation itself reports
 * the abort.
 */
#include <memory>
#include <optional>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "scales/deadline.hpp"
#include "support/coro.hpp"

namespace zm::scales {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using boost::system::error_code;

// An operation that ends only when it is cancelled, with the outcome given:
// operation_aborted for one that really stopped, success and a count for one
// that finished just as the deadline fired.
struct EndsOnCancel {
  error_code ec;
  size_t n = 0;

  template <class Handler>
  void operator()(Handler h) const {
    auto slot = asio::get_associated_cancellation_slot(h);
    auto ex = asio::get_associated_executor(h);
    auto held = std::make_shared<std::optional<Handler>>(std::move(h));
    slot.assign([held, ex, slot, ec = ec, n = n](asio::cancellation_type) mutable {
      // The handler is posted and not called here, so it does not run inside the cancellation
      // signal that is still being emitted.
      asio::post(ex, [held, slot, ec, n]() mutable {
        // Drops the callback stored in the slot, which also holds the handler, before the
        // operation completes.
        slot.clear();
        auto handler = std::move(**held);
        std::move(handler)(ec, n);
      });
    });
  }
};

TEST(Deadline, TheOperationsOwnOutcomeWinsOverTheTimer) {
  struct Case {
    const char* name;
    error_code ec;
    size_t n;
    bool expired;
  };
  // In the first case the timer has fired, yet ec is success and n is 5, so expired must stay
  // false.
  const Case cases[] = {
      {"finished as the timer fired", {}, 5, false},
      {"stopped by the timer", asio::error::operation_aborted, 0, true},
  };
  for (const auto& c : cases) {
    asio::io_context ioc;
    EndsOnCancel op{c.ec, c.n};
    auto start = [op](auto token) {
      return asio::async_initiate<decltype(token), void(error_code, size_t)>(op, token);
    };
    Timed r = zm::testing::RunCoro(ioc, withDeadline(0ms, start));
    EXPECT_EQ(r.expired, c.expired) << c.name;
    EXPECT_EQ(r.ec, c.ec) << c.name;
    EXPECT_EQ(r.n, c.n) << c.name;
  }
}

}  // namespace
}  // namespace zm::scales
