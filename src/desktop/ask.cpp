// Each showing runs on a thread of its own, one at a time for the whole
// process, and hands its answer back on the caller's executor.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "desktop/layout.hpp"
#include "desktop/paint.hpp"
#include "desktop/prompt.hpp"
#include "desktop/prompt_window.hpp"
#include "platform/system.hpp"
#include "platform/window.hpp"

namespace zm::desktop {
namespace {

namespace asio = boost::asio;
using Flag = std::shared_ptr<std::atomic<bool>>;

// Showings take turns in the order they were asked for; one that is
// cancelled while it waits leaves the queue.
class Turns {
 public:
  bool Enter(const std::atomic<bool>& cancel) {
    std::unique_lock lk(mu_);
    const auto me = queue_.insert(queue_.end(), next_++);
    while (busy_ || queue_.front() != *me) {
      if (cancel.load()) {
        queue_.erase(me);
        cv_.notify_all();
        return false;
      }
      cv_.wait_for(lk, std::chrono::milliseconds(100));
    }
    queue_.erase(me);
    busy_ = true;
    return true;
  }

  void Leave() {
    {
      std::lock_guard lk(mu_);
      busy_ = false;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<uint64_t> queue_;
  uint64_t next_ = 0;
  bool busy_ = false;
};

// Never destroyed: a showing may still run while the process exits.
Turns& turns() {
  static auto* t = new Turns;
  return *t;
}

Duration monotonicNow() { return std::chrono::steady_clock::now().time_since_epoch(); }

platform::WindowSpec windowSpec(const Prompt& p) {
  platform::WindowSpec spec{OneLine(p.Title), "ZenvirMostinPrompt", {}};
  for (int side : {32, 64}) spec.icons.push_back({side, MarkIcon(side)});
  return spec;
}

Result<Answer> showOnce(const Prompt& p, const std::atomic<bool>& cancel) {
  auto window = platform::OpenWindow(windowSpec(p));
  if (!window) return Fail(window.error());
  return RunPrompt(p, **window, cancel, monotonicNow);
}

Result<Answer> showInTurn(const Prompt& p, const std::atomic<bool>& cancel) {
  if (!turns().Enter(cancel)) return Fail(ErrCanceled);
  auto r = showOnce(p, cancel);
  // The pixel buffer and glyphs are freed by now; without this the heap
  // would keep their pages.
  platform::ReleaseFreeMemory();
  turns().Leave();
  return r;
}

// Runs the showing on a new thread; the handler is called on its own
// executor. Cancelling the caller closes the window (a decline).
template <class Handler>
void complete(Handler h, Result<Answer> r) {
  auto work = asio::prefer(asio::get_associated_executor(h), asio::execution::outstanding_work.tracked);
  asio::post(work, [h = std::move(h), r = std::move(r)]() mutable {
    asio::get_associated_cancellation_slot(h).clear();
    std::move(h)(std::move(r));
  });
}

// Runs the showing on a new thread; the handler is called on its own
// executor. Cancelling the caller closes the window (a decline).
template <class Handler>
void startShowing(Prompt p, Handler handler) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) slot.assign([cancel](asio::cancellation_type) { cancel->store(true); });
  // The handler stays here until the thread has surely started.
  auto h = std::make_shared<std::optional<Handler>>(std::move(handler));
  try {
    std::thread([p = std::move(p), h, cancel] {
      // The caller's context has work while the window is up.
      auto work = asio::prefer(asio::get_associated_executor(**h), asio::execution::outstanding_work.tracked);
      complete(std::move(**h), showInTurn(p, *cancel));
    }).detach();
  } catch (const std::system_error& e) {
    complete(std::move(**h), Fail(Errorf("окно подтверждения: поток не запустился: {}", e.what())));
  }
}

}  // namespace

asio::awaitable<Result<Answer>> Ask(Prompt prompt) {
  auto op = asio::async_initiate<const asio::use_awaitable_t<>, void(Result<Answer>)>(
      [](auto handler, Prompt p) { startShowing(std::move(p), std::move(handler)); }, asio::use_awaitable,
      std::move(prompt));
  co_return co_await std::move(op);
}

bool IsRemoteSession() { return platform::IsRemoteSession(); }

}  // namespace zm::desktop
