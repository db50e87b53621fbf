/*
 * Parks coroutines until another thread opens the gate or gives a token. A wait passes at once if
 * the state allows it; otherwise its handler goes into a map under an increasing id, and whichever
 * of opening, giving or cancelling takes it out first calls it. One mutex guards the flags and the
 * map, and handlers are called after it is released.
 */
#include "core/waiters.hpp"

#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace asio = boost::asio;

namespace zm {

asio::awaitable<void> Waiters::Wait() { return wait(true); }
asio::awaitable<void> Waiters::Peek() { return wait(false); }

asio::awaitable<void> Waiters::wait(bool takes) {
  // The frame keeps this object alive while it waits. Nothing with a
  // destructor is built inside the co_await expression, and the error is
  // thrown here rather than from await_resume: g++ 12 destroys such
  // temporaries twice.
  auto self = shared_from_this();
  Waiters* w = this;
  auto init = [w, takes](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto ex = asio::get_associated_executor(handler);
    w->add(
        [h = std::move(handler), ex](boost::system::error_code ec) mutable {
          asio::post(ex, asio::append(std::move(h), ec));
        },
        slot, takes);
  };
  auto [ec] = co_await asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>,
                                            void(boost::system::error_code)>(init, asio::as_tuple(asio::use_awaitable));
  if (ec) throw boost::system::system_error(ec);
}

void Waiters::add(Handler h, asio::cancellation_slot slot, bool takes) {
  std::unique_lock lk(mu_);
  // An open gate short-circuits the test, so a kept token is not used up. Peek only reads the
  // token; Wait clears it in the same step.
  if (open_ || (takes ? std::exchange(token_, false) : token_)) {
    lk.unlock();
    h({});
    return;
  }
  uint64_t id = next_++;
  if (slot.is_connected()) {
    // A weak pointer, so the slot's callback does not prolong this object's life. cancel locks mu_
    // and so cannot look for the id before it is stored below.
    std::weak_ptr<Waiters> weak = shared_from_this();
    slot.assign([weak, id](asio::cancellation_type) {
      if (auto self = weak.lock()) self->cancel(id);
    });
  }
  waiting_.emplace(id, Waiter{std::move(h), takes});
}

void Waiters::cancel(uint64_t id) {
  std::unique_lock lk(mu_);
  auto it = waiting_.find(id);
  // No entry means Open or Give has already taken the handler, which must be called only once.
  if (it == waiting_.end()) return;
  Handler h = std::move(it->second.h);
  waiting_.erase(it);
  lk.unlock();
  h(asio::error::operation_aborted);
}

void Waiters::Open() {
  std::map<uint64_t, Waiter> woken;
  {
    std::lock_guard lk(mu_);
    open_ = true;
    woken.swap(waiting_);
  }
  for (auto& [id, w] : woken) w.h({});
}

void Waiters::Give() {
  std::vector<Handler> woken;
  {
    std::lock_guard lk(mu_);
    token_ = true;
    // Every peeker sees the token; the longest waiting taker takes it.
    bool taken = false;
    // Ids grow, so the map runs from the longest waiting to the newest. With peeker 0, taker 1,
    // taker 2 and peeker 3, handlers 0, 1 and 3 are woken and 2 stays.
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (it->second.takes && taken) {
        ++it;
        continue;
      }
      if (it->second.takes) taken = true;
      woken.push_back(std::move(it->second.h));
      it = waiting_.erase(it);
    }
    if (taken) token_ = false;
  }
  for (auto& h : woken) h({});
}

bool Waiters::TryTake() {
  std::lock_guard lk(mu_);
  return std::exchange(token_, false);
}

bool Waiters::IsOpen() const {
  std::lock_guard lk(mu_);
  return open_;
}

}  // namespace zm
