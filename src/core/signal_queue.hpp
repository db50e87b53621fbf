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

 private:
  std::shared_ptr<Waiters> waiters_;
};

}  // namespace zm
