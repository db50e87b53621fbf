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
  // Lets every present and future waiter pass.
  void Open();
  // Wakes one waiter, or keeps one token for the next (at most one is kept).
  void Give();
  // Takes a kept token without waiting.
  bool TryTake();
  bool IsOpen() const;

 private:
  // Resumes the waiter on its own executor, never on the notifier's stack.
  using Handler = std::move_only_function<void(boost::system::error_code)>;
  void add(Handler h, boost::asio::cancellation_slot slot);
  void cancel(uint64_t id);

  mutable std::mutex mu_;
  std::map<uint64_t, Handler> waiting_;
  uint64_t next_ = 0;
  bool open_ = false;
  bool token_ = false;
};

}  // namespace zm
