// A deadline on one asynchronous operation without spawning helpers: a
// timer on the same executor cancels the operation when it fires first.
#pragma once

#include <memory>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/time.hpp"

namespace zm::scales {

struct Timed {
  boost::system::error_code ec;
  size_t n = 0;
  bool expired = false;  // the deadline cancelled the operation
};

namespace detail {

struct DeadlineSignal {
  boost::asio::cancellation_signal signal;
  bool fired = false;
  bool done = false;
};

using TimedOp = boost::asio::awaitable<std::tuple<boost::system::error_code, size_t>>;

// Not a template: the coroutine frame holds no type of the caller's, which
// g++ would flag in every file that includes this one (-Wsubobject-linkage).
inline boost::asio::awaitable<Timed> awaitWithin(Duration d, std::shared_ptr<DeadlineSignal> shared, TimedOp op) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, std::chrono::duration_cast<asio::steady_timer::duration>(d));
  timer.async_wait([shared](boost::system::error_code ec) {
    if (ec || shared->done) return;
    shared->fired = true;
    shared->signal.emit(asio::cancellation_type::terminal);
  });
  auto [ec, n] = co_await std::move(op);
  timer.cancel();
  // The finished operation's handler points into its socket: a late emit
  // (the scope ending a moment after) must find nothing there.
  shared->done = true;
  shared->signal.slot().clear();
  // An operation that completed as the timer fired keeps its own outcome.
  co_return Timed{ec, n, shared->fired && ec == asio::error::operation_aborted};
}

}  // namespace detail

// start(token) begins the operation (completing with an error code and a
// count) and returns its awaitable.
template <class Start>
boost::asio::awaitable<Timed> withDeadline(Duration d, Start start) {
  namespace asio = boost::asio;
  auto shared = std::make_shared<detail::DeadlineSignal>();
  auto op = start(asio::bind_cancellation_slot(shared->signal.slot(), asio::as_tuple(asio::use_awaitable)));
  return detail::awaitWithin(d, std::move(shared), std::move(op));
}

}  // namespace zm::scales
