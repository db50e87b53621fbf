// A wake-up between tasks that holds at most one pending signal.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace zm {

class Waiters;

class SignalQueue {
 public:
  SignalQueue();
  // Never blocks; a signal already pending absorbs this one.
  void Signal();
  // Takes the pending signal, if any.
  bool TryTake();
  // Completes when a signal is (or already was) pending, and takes it.
  boost::asio::awaitable<void> Wait();
  // Completes when a signal is pending and leaves it there for TryTake. Use
  // it where the wait may lose a race (`a || b`): a Wait that lost after it
  // had taken its signal would drop it.
  boost::asio::awaitable<void> Pending();

 private:
  std::shared_ptr<Waiters> waiters_;
};

}  // namespace zm
