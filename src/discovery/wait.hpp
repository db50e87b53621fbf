// One socket operation bounded by a deadline and by a scope: whichever comes
// first cancels it. The operation, its timer and the scope's cancellation all
// complete on the caller's executor, which must be a strand.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/scope.hpp"
#include "scales/deadline.hpp"

namespace zm::discovery {

namespace detail {
// Not a template, for the reason deadline.hpp gives.
boost::asio::awaitable<scales::Timed> awaitBounded(ScopePtr scope, Duration d,
                                                   std::shared_ptr<scales::detail::DeadlineSignal> shared,
                                                   scales::detail::TimedOp op);
}  // namespace detail

// start(token) begins the operation and returns its awaitable; `expired` is
// set when the deadline or the scope ended it.
template <class Start>
boost::asio::awaitable<scales::Timed> bounded(ScopePtr scope, Duration d, Start start) {
  namespace asio = boost::asio;
  auto shared = std::make_shared<scales::detail::DeadlineSignal>();
  auto op = start(asio::bind_cancellation_slot(shared->signal.slot(), asio::as_tuple(asio::use_awaitable)));
  return detail::awaitBounded(std::move(scope), d, std::move(shared), std::move(op));
}

}  // namespace zm::discovery
