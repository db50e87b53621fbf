// A deadline on one asynchronous operation without spawning helpers: a
// timer on the same executor cancels the operation when it fires first.
#pragma once

#include <memory>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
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

// start(token) begins the operation (completing with an error code and a
// count) and returns its awaitable.
template <class Start>
boost::asio::awaitable<Timed> withDeadline(Duration d, Start start) {
  namespace asio = boost::asio;
  struct Shared {
    asio::cancellation_signal signal;
    bool expired = false;
  };
  auto shared = std::make_shared<Shared>();
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::duration_cast<asio::steady_timer::duration>(d));
  timer.async_wait([shared](boost::system::error_code ec) {
    if (ec) return;
    shared->expired = true;
    shared->signal.emit(asio::cancellation_type::terminal);
  });
  auto op = start(asio::bind_cancellation_slot(shared->signal.slot(), asio::as_tuple(asio::use_awaitable)));
  auto [ec, n] = co_await std::move(op);
  timer.cancel();
  co_return Timed{ec, n, shared->expired};
}

}  // namespace zm::scales
