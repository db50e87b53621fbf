// Runs a coroutine to completion on an io_context and hands back its value.
#pragma once

#include <exception>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace zm::testing {

template <class T>
T RunCoro(boost::asio::io_context& ioc, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr failure;
  // Wrapped so T need not be default-constructible.
  auto wrapper = [](boost::asio::awaitable<T> t, std::optional<T>* o) -> boost::asio::awaitable<void> {
    o->emplace(co_await std::move(t));
  };
  boost::asio::co_spawn(ioc, wrapper(std::move(task), &out), [&](std::exception_ptr e) { failure = e; });
  ioc.restart();
  ioc.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

inline void RunCoro(boost::asio::io_context& ioc, boost::asio::awaitable<void> task) {
  std::exception_ptr failure;
  boost::asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e) { failure = e; });
  ioc.restart();
  ioc.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace zm::testing
