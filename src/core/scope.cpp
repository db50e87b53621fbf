/*
 * Builds cancellation scopes on one mechanism, a map of callbacks guarded by a mutex. Cancel
 * records the first cause under the lock, then opens the waiters and runs the callbacks with the
 * lock released. A child is a callback on its parent, and a deadline is a timer that cancels a
 * child.
 */
#include "core/scope.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/waiters.hpp"

namespace asio = boost::asio;

namespace zm {

Scope::Scope(Private) : waiters_(std::make_shared<Waiters>()) {}

Scope::~Scope() = default;

std::shared_ptr<Scope> Scope::Make() { return std::make_shared<Scope>(Private{}); }

std::shared_ptr<Scope> Scope::Child() {
  auto child = Make();
  std::weak_ptr<Scope> weak = child;
  // Both scopes are held weakly, so the link keeps neither alive, and destroying the child removes
  // the callback. If the parent is already cancelled, the callback runs right here and the child
  // is returned cancelled.
  child->parentLink_ = OnCancel([weak, self = weak_from_this()] {
    auto c = weak.lock();
    auto p = self.lock();
    if (c && p) c->Cancel(p->Cause().value_or(ErrCanceled));
  });
  return child;
}

std::shared_ptr<Scope> Scope::WithTimeout(asio::any_io_executor ex, Duration d) {
  auto child = Child();
  auto strand = asio::make_strand(ex);
  auto timer = std::make_shared<asio::steady_timer>(strand, std::chrono::duration_cast<asio::steady_timer::duration>(d));
  std::weak_ptr<Scope> weak = child;
  timer->async_wait([weak, timer](boost::system::error_code ec) {
    if (ec) return;
    if (auto c = weak.lock()) c->Cancel(ErrDeadlineExceeded);
  });
  // Ending early frees the timer instead of leaving it armed.
  auto link = child->OnCancel([strand, weak = std::weak_ptr(timer)] {
    // A steady_timer must not be used from two threads at once and Cancel may run on any thread,
    // so the cancel goes to the strand that runs the timer's handler.
    asio::post(strand, [weak] {
      if (auto t = weak.lock()) t->cancel();
    });
  });
  // Taken only after OnCancel has returned, because OnCancel locks the same non-recursive mutex.
  std::lock_guard lk(child->mu_);
  child->timerLink_ = std::move(link);
  return child;
}

void Scope::Cancel(Error cause) {
  std::map<uint64_t, std::function<void()>> run;
  {
    std::lock_guard lk(mu_);
    if (cause_) return;
    cause_ = std::move(cause);
    // Emptying the map here lets callbacks use this scope without deadlocking on mu_. From now on,
    // releasing a registration no longer stops its callback.
    run.swap(callbacks_);
  }
  waiters_->Open();
  // Ids grow with each registration, so callbacks run in the order they were added.
  for (auto& [id, fn] : run) fn();
}

bool Scope::IsCancelled() const {
  std::lock_guard lk(mu_);
  return cause_.has_value();
}

std::optional<Error> Scope::Cause() const {
  std::lock_guard lk(mu_);
  return cause_;
}

asio::awaitable<void> Scope::Done() { return waiters_->Wait(); }

Scope::Registration Scope::OnCancel(std::function<void()> fn) {
  std::unique_lock lk(mu_);
  // The check and the insertion share one lock, so a callback is either in the map when Cancel
  // swaps it or sees the cause and runs here.
  if (cause_) {
    lk.unlock();
    fn();
    return {};
  }
  uint64_t id = next_++;
  callbacks_.emplace(id, std::move(fn));
  return Registration(weak_from_this(), id);
}

void Scope::remove(uint64_t id) {
  // Destroying a callback destroys what it captured, and that may call back into this scope, so
  // this must be declared before the lock.
  std::function<void()> dropped;
  std::lock_guard lk(mu_);
  auto it = callbacks_.find(id);
  if (it == callbacks_.end()) return;
  dropped = std::move(it->second);  // destroyed after the lock is released
  callbacks_.erase(it);
}

Scope::Registration& Scope::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    // Overwriting scope_ without this would leave the old callback registered with nothing to
    // remove it.
    Release();
    scope_ = std::move(o.scope_);
    id_ = o.id_;
    o.scope_.reset();
  }
  return *this;
}

void Scope::Registration::Release() {
  if (auto s = scope_.lock()) s->remove(id_);
  scope_.reset();
}

asio::awaitable<bool> SleepFor(ScopePtr scope, Duration d) {
  using namespace asio::experimental::awaitable_operators;
  if (scope->IsCancelled()) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::duration_cast<asio::steady_timer::duration>(d));
  // The operator cancels the side that loses; index 0 is the timer, so true means the whole time
  // passed.
  auto r = co_await (timer.async_wait(asio::use_awaitable) || scope->Done());
  co_return r.index() == 0;
}

}  // namespace zm
