// A cancellable scope: the cancellation (with a cause) and deadline that a
// group of tasks shares. Children end with their parent.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/time.hpp"

namespace zm {

class Waiters;

class Scope : public std::enable_shared_from_this<Scope> {
  struct Private {};

 public:
  explicit Scope(Private);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  static std::shared_ptr<Scope> Make();
  // Cancelled when this scope is.
  std::shared_ptr<Scope> Child();
  // A child that cancels itself with ErrDeadlineExceeded after d.
  std::shared_ptr<Scope> WithTimeout(boost::asio::any_io_executor ex, Duration d);

  // The first cancellation wins; later ones change nothing.
  void Cancel(Error cause = ErrCanceled);
  bool IsCancelled() const;
  // The cause, once cancelled.
  std::optional<Error> Cause() const;

  // Completes when the scope is cancelled; meant for `co_await (op || scope->Done())`.
  boost::asio::awaitable<void> Done();

  // Runs fn (on the cancelling thread) when the scope is cancelled, or at once
  // when it already is. Destroying the registration removes fn.
  class Registration {
   public:
    Registration() = default;
    Registration(std::weak_ptr<Scope> scope, uint64_t id) : scope_(std::move(scope)), id_(id) {}
    Registration(Registration&& o) noexcept : scope_(std::move(o.scope_)), id_(o.id_) { o.scope_.reset(); }
    Registration& operator=(Registration&& o) noexcept;
    ~Registration() { Release(); }
    void Release();

   private:
    std::weak_ptr<Scope> scope_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration OnCancel(std::function<void()> fn);

 private:
  void remove(uint64_t id);

  mutable std::mutex mu_;
  std::optional<Error> cause_;
  std::map<uint64_t, std::function<void()>> callbacks_;
  uint64_t next_ = 1;
  std::shared_ptr<Waiters> waiters_;
  Registration parentLink_;
  Registration timerLink_;
};

using ScopePtr = std::shared_ptr<Scope>;

// Sleeps for d; false when the scope ended first.
boost::asio::awaitable<bool> SleepFor(ScopePtr scope, Duration d);
// The sleep components take so tests can run on simulated time.
using SleepFunc = std::function<boost::asio::awaitable<bool>(ScopePtr, Duration)>;

}  // namespace zm
