// Runs a coroutine on a strand of its own and resumes the caller where it was.
//
// Asio 1.81 forwards a caller's cancellation to a coroutine spawned on another
// executor by posting a pointer into a handler that the caller's next
// operation frees; when the task finishes just as the caller is cancelled
// (quit during a connect), the posted emit lands on freed memory. Here the
// signal lives in state both sides share, and emit and completion meet on the
// strand.
#pragma once

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zm {

namespace detail {

struct SpawnLink {
  boost::asio::cancellation_signal signal;
  bool done = false;  // touched only on the strand
};

// Forwards the caller's cancellations to link->signal on the strand.
std::shared_ptr<SpawnLink> LinkCancellation(boost::asio::cancellation_slot caller,
                                            const boost::asio::any_io_executor& strand);

}  // namespace detail

// strand must be a strand (or a one-thread executor): emits and the task's end
// are ordered by it.
template <class T>
boost::asio::awaitable<T> SpawnOn(boost::asio::any_io_executor strand, boost::asio::awaitable<T> task) {
  static_assert(!std::is_void_v<T>, "SpawnOn returns the task's value");
  namespace asio = boost::asio;
  auto init = [strand](auto handler, asio::awaitable<T> work) {
    auto link = detail::LinkCancellation(asio::get_associated_cancellation_slot(handler), strand);
    auto finish = [link, h = std::move(handler)](std::exception_ptr e, T v) mutable {
      link->done = true;  // later emits find nothing to cancel
      auto ex = asio::get_associated_executor(h);
      asio::dispatch(ex, [h = std::move(h), e, v = std::move(v)]() mutable { std::move(h)(e, std::move(v)); });
    };
    // Spawned from the strand, so its handler is in the slot before any emit.
    asio::dispatch(strand, [strand, link, work = std::move(work), finish = std::move(finish)]() mutable {
      auto token = asio::bind_cancellation_slot(link->signal.slot(), asio::bind_executor(strand, std::move(finish)));
      asio::co_spawn(strand, std::move(work), std::move(token));
    });
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, T)>(std::move(init),
                                                                                           asio::use_awaitable,
                                                                                           std::move(task));
}

}  // namespace zm
