/*
 * Answers from a table of last known results and starts a background check when an entry is stale.
 * get marks the entry as running under the mutex, releases it and spawns checkQueue or probe,
 * which later writes the result back under the same mutex. The lock is never held across a
 * co_await. Until a first result arrives, a printer counts as online.
 */
#include "printer/health.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "core/blocking.hpp"
#include "core/waiters.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace zm::printer {
namespace {

constexpr Duration kQueueEvery = 5s;
constexpr Duration kNetworkEvery = 60s;
constexpr Duration kFirstWait = 500ms;

}  // namespace

healthBook::healthBook(asio::any_io_executor ex, MonoFunc now, QueueFunc queue, DialFunc dial, LoggerPtr logger)
    : ex_(std::move(ex)), now_(std::move(now)), queue_(std::move(queue)), dial_(std::move(dial)),
      logger_(std::move(logger)) {}

// The interval runs from the end of the last check: one finished at 100 s makes a queue due again
// at 105 s.
bool healthBook::due(const healthEntry& e, Duration interval) const {
  if (e.running) return false;
  return !e.checked || now_() - *e.checked >= interval;
}

asio::awaitable<Health> healthBook::get(Info info) {
  std::shared_ptr<Waiters> checked;
  bool fresh = false, probing = false;
  {
    std::lock_guard lk(mu_);
    auto [it, inserted] = entries_.try_emplace(info.Key);
    fresh = inserted;
    healthEntry& e = it->second;
    if (info.Kind == "tcp") {
      // While another probe holds netBusy_, this one is skipped, not queued; the entry stays due
      // and a later get starts it.
      if (due(e, kNetworkEvery) && !netBusy_) {
        netBusy_ = true;
        e.running = true;
        probing = true;
      }
    } else if (due(e, kQueueEvery)) {
      e.running = true;
      checked = std::make_shared<Waiters>();
    }
  }
  if (probing) spawn(probe(info));
  if (checked) spawn(checkQueue(info, checked));
  if (fresh && checked) {
    auto done = checked->Wait();
    auto timer = wait(Scope::Make(), kFirstWait);
    // Whichever ends first cancels the other, but only the waiting: the check was spawned
    // separately and still stores its result.
    co_await (std::move(done) || std::move(timer));
  }
  std::lock_guard lk(mu_);
  co_return entries_[info.Key].health;
}

asio::awaitable<void> healthBook::checkQueue(Info info, std::shared_ptr<Waiters> done) {
  auto self = shared_from_this();
  std::string cause;
  try {
    auto checking = RunBlocking([q = queue_, info] { return q(info); });
    cause = co_await std::move(checking);
  } catch (const std::exception&) {
    // A check that could not run reports no fault.
  }
  {
    std::lock_guard lk(mu_);
    healthEntry& e = entries_[info.Key];
    e.running = false;
    e.checked = now_();
    e.health = {!cause.empty(), cause};
  }
  // Opened only after the result is stored, so a woken get reads the new health.
  done->Open();
}

asio::awaitable<void> healthBook::probe(Info info) {
  auto self = shared_from_this();
  Result<void> reached = Fail("проверка не выполнена");
  try {
    auto dialing = dial_(info.Host, info.TCP > 0 ? info.TCP : 9100);
    reached = co_await std::move(dialing);
  } catch (const std::exception& e) {
    reached = Fail(e.what());
  }
  std::lock_guard lk(mu_);
  netBusy_ = false;
  healthEntry& e = entries_[info.Key];
  e.running = false;
  e.checked = now_();
  // A first failure leaves the previous health, a second in a row turns it offline, and one
  // success resets the count.
  if (reached) {
    e.failures = 0;
    e.health = {};
  } else if (++e.failures > 1) {
    // One lost probe is not enough to call a printer offline.
    e.health = {true, fmt::format("принтер «{}» не на связи", info.Name)};
  }
}

void healthBook::spawn(asio::awaitable<void> task) {
  // The handler owns a copy of the logger, so it needs nothing from the book, which may be gone by
  // then.
  asio::co_spawn(ex_, std::move(task), [logger = logger_](std::exception_ptr e) {
    if (!e || !logger) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      logger->Printf("принтеры: проверка связи прервана: {}", x.what());
    } catch (...) {
    }
  });
}

}  // namespace zm::printer
