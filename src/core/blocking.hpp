// Inherently blocking OS calls (spooler, serial enumeration, windows) run on a
// small shared pool and resume the calling coroutine on its own executor.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zm {

boost::asio::any_io_executor BlockingExecutor();

template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> RunBlocking(F f) {
  using R = std::invoke_result_t<F>;
  // A named coroutine object: g++ 12 destroys lambda temporaries inside a
  // co_await expression twice.
  auto work = [](F fn) -> boost::asio::awaitable<R> { co_return fn(); };
  auto task = work(std::move(f));
  // Nothing interrupts a blocking call, and Asio 1.81 would forward a
  // cancellation into a handler freed once the call returns: none is linked.
  auto token = boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable);
  co_return co_await boost::asio::co_spawn(BlockingExecutor(), std::move(task), std::move(token));
}

}  // namespace zm
