/*
 * Runs the search as a background coroutine and keeps its state for polling. start claims the run
 * under mu_ and spawns the coroutine, which feeds partial results through setResult and the last
 * one through finished; view turns the state into JSON. The lock is released before the known
 * devices are fetched, the scanner runs or a scope is cancelled.
 */
#include "ui/scan_session.hpp"

#include <boost/asio/strand.hpp>

namespace zm::ui {

namespace {
constexpr auto kBetweenStarts = std::chrono::seconds(10);
constexpr auto kRunShown = std::chrono::seconds(25);
}  // namespace

scanSession::scanSession(std::shared_ptr<const discovery::Scanner> scanner, MonoFunc now, KnownFunc known,
                         std::shared_ptr<TaskGroup> tasks, boost::asio::any_io_executor ex)
    : scanner_(std::move(scanner)), now_(std::move(now)), known_(std::move(known)), tasks_(std::move(tasks)), ex_(std::move(ex)) {}

bool scanSession::start(const discovery::Kind& kind) {
  ScopePtr scope = Scope::Make();  // not tied to the request: closing the page does not stop a run
  {
    std::lock_guard lk(mu_);
    MonoTime now = now_();
    // Tested and set under one lock, so two simultaneous starts cannot both pass. The pause counts
    // from the start: a run stopped after 3 s leaves 7 s to wait, one that took 12 s leaves none.
    if (running_ || (started_ && now - *started_ < kBetweenStarts)) return false;
    running_ = true;
    kind_ = kind;
    started_ = now;
    cancel_ = scope;
    result_ = discovery::Result{};
  }
  auto known = known_ ? known_(kind) : std::vector<discovery::Known>{};
  // Everything is passed as parameters, not captured: the lambda is gone when start returns, but
  // parameters live in the coroutine's frame.
  auto run = [](std::shared_ptr<scanSession> self, ScopePtr scope, discovery::Kind kind,
                std::vector<discovery::Known> known) -> boost::asio::awaitable<void> {
    std::weak_ptr<scanSession> weak = self;
    auto searching = self->scanner_->Run(scope, kind, std::move(known), [weak](discovery::Result r) {
      if (auto s = weak.lock()) s->setResult(std::move(r));
    });
    discovery::Result r = co_await std::move(searching);
    self->finished(std::move(r));
    scope->Cancel();
  };
  tasks_->Spawn(boost::asio::make_strand(ex_), run(shared_from_this(), scope, kind, std::move(known)), "поиск в сети");
  return true;
}

void scanSession::setResult(discovery::Result r) {
  std::lock_guard lk(mu_);
  // A late progress call never overwrites a finished run's final result.
  if (running_) result_ = std::move(r);
}

void scanSession::finished(discovery::Result r) {
  std::lock_guard lk(mu_);
  running_ = false;
  result_ = std::move(r);
}

void scanSession::stop() {
  ScopePtr cancel;
  {
    std::lock_guard lk(mu_);
    cancel = cancel_;
  }
  if (cancel) cancel->Cancel();
}

json::Value scanSession::view() const {
  std::lock_guard lk(mu_);
  json::Object v{{"running", running_}};
  if (!kind_.empty()) v["kind"] = kind_;
  int64_t remaining = 0;
  if (running_) {
    auto left = kRunShown - (now_() - *started_);
    // Rounds up to whole seconds: 3.2 s into a run, 21.8 s are left and 22 is shown. Past 25 s it
    // shows 0, though the run may still be going.
    if (left > Duration::zero()) remaining = (left + std::chrono::seconds(1) - Duration(1)) / std::chrono::seconds(1);
  }
  v["remaining"] = remaining;
  if (result_) v["result"] = discovery::ToJSON(*result_);
  return v;
}

}  // namespace zm::ui
