// Waiting for a condition another thread sets. Thread-safe; a waiting
// coroutine can be cancelled (for example by the losing side of `||`).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/error_code.hpp>

namespace zm {

class Waiters : public std::enable_shared_from_this<Waiters> {
 public:
  // Completes once Open was called, or when a token given by Give is taken.
  boost::asio::awaitable<void> Wait();
  // Completes once Open was called or while a token is kept, leaving it kept:
  // a waiter that may lose a race takes nothing it could drop.
  boost::asio::awaitable<void> Peek();
  // Lets every present and future waiter pass.
  void Open();
  // Keeps one token (at most one is kept) and wakes every peeker and the
  // longest waiting Wait, which takes it.
  void Give();
  // Takes a kept token without waiting.
  bool TryTake();
  bool IsOpen() const;

 private:
  // Resumes the waiter on its own executor, never on the notifier's stack.
  using Handler = std::move_only_function<void(boost::system::error_code)>;
  struct Waiter {
    Handler h;
    bool takes;  // Wait takes the token, Peek leaves it
  };
  boost::asio::awaitable<void> wait(bool takes);
  void add(Handler h, boost::asio::cancellation_slot slot, bool takes);
  void cancel(uint64_t id);

  mutable std::mutex mu_;
  std::map<uint64_t, Waiter> waiting_;
  uint64_t next_ = 0;
  bool open_ = false;
  bool token_ = false;
};

}  // namespace zm
