#include "core/waiters.hpp"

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

asio::awaitable<void> Waiters::Wait() {
  // The frame keeps this object alive while it waits. Nothing with a
  // destructor is built inside the co_await expression, and the error is
  // thrown here rather than from await_resume: g++ 12 destroys such
  // temporaries twice.
  auto self = shared_from_this();
  Waiters* w = this;
  auto init = [w](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto ex = asio::get_associated_executor(handler);
    w->add(
        [h = std::move(handler), ex](boost::system::error_code ec) mutable {
          asio::post(ex, asio::append(std::move(h), ec));
        },
        slot);
  };
  auto [ec] = co_await asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>,
                                            void(boost::system::error_code)>(init, asio::as_tuple(asio::use_awaitable));
  if (ec) throw boost::system::system_error(ec);
}

void Waiters::add(Handler h, asio::cancellation_slot slot) {
  std::unique_lock lk(mu_);
  if (open_ || std::exchange(token_, false)) {
    lk.unlock();
    h({});
    return;
  }
  uint64_t id = next_++;
  if (slot.is_connected()) {
    std::weak_ptr<Waiters> weak = shared_from_this();
    slot.assign([weak, id](asio::cancellation_type) {
      if (auto self = weak.lock()) self->cancel(id);
    });
  }
  waiting_.emplace(id, std::move(h));
}

void Waiters::cancel(uint64_t id) {
  std::unique_lock lk(mu_);
  auto it = waiting_.find(id);
  if (it == waiting_.end()) return;
  Handler h = std::move(it->second);
  waiting_.erase(it);
  lk.unlock();
  h(asio::error::operation_aborted);
}

void Waiters::Open() {
  std::map<uint64_t, Handler> woken;
  {
    std::lock_guard lk(mu_);
    open_ = true;
    woken.swap(waiting_);
  }
  for (auto& [id, h] : woken) h({});
}

void Waiters::Give() {
  std::unique_lock lk(mu_);
  if (waiting_.empty()) {
    token_ = true;
    return;
  }
  Handler h = std::move(waiting_.begin()->second);
  waiting_.erase(waiting_.begin());
  lk.unlock();
  h({});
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
