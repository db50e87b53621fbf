// One check at a time: fetch the manifest, and when it offers a newer
// version, download, verify, install and restart.
#include "update/check.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/version.hpp"
#include "core/waiters.hpp"
#include "platform/program_file.hpp"
#include "update/update.hpp"

namespace zm::update {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kFirstCheck = std::chrono::seconds(30);
constexpr auto kEvery = std::chrono::hours(1);
// Covers one whole check, manifest and download together. Only updateLoop sets it; a caller of
// Func brings its own scope and limit.
constexpr auto kCheckLimit = std::chrono::seconds(180);

std::string installedAnswer(const std::string& version) {
  return fmt::format("Обновление до {} установлено, Мостин перезапускается", version);
}

// Owns nothing of the updater, so the updater may go before it ends.
asio::awaitable<void> restartAfter(Duration delay, std::function<Result<void>()> restart, LoggerPtr logger) {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::duration_cast<asio::steady_timer::duration>(delay));
  // With use_awaitable a cancelled wait throws, so the restart below is then not reached.
  co_await timer.async_wait(asio::use_awaitable);
  // Returns only when the start failed: this copy runs on, the new file starts next time.
  if (auto r = restart(); !r) logger->Printf("перезапуск после обновления не удался: {}", r.error());
}

}  // namespace

// Shared by the check that runs and those that wait for it. The result is set before done opens,
// so a woken waiter may dereference it, and its own pointer keeps the flight alive after flight_
// is reset.
struct Updater::Flight {
  std::shared_ptr<Waiters> done = std::make_shared<Waiters>();
  std::optional<Result<std::string>> result;
};

// tasks_ takes the logger from o_, not from the moved-from o; this relies on o_ being declared
// before tasks_. ManifestURL, Logger and Executor get no default here, so the caller must set
// them.
Updater::Updater(Private, CheckOptions o) : o_(std::move(o)), tasks_(o_.Logger) {
  if (!o_.NewHTTP) o_.NewHTTP = [] { return net::NewHTTPClient({.Timeout = kHTTPTimeout}); };
  if (!o_.ProgramPath) o_.ProgramPath = platform::ProgramPath;
  if (!o_.Restart) o_.Restart = Restart;
  if (o_.Key.empty()) o_.Key = std::string(SigningKey());
}

// Check and Func call shared_from_this, which throws unless a shared_ptr owns the object; the
// Private tag leaves this as the way for outsiders to make one.
std::shared_ptr<Updater> Updater::Make(CheckOptions o) { return std::make_shared<Updater>(Private{}, std::move(o)); }

CheckFunc Updater::Func() {
  // The returned function holds a strong reference: the updater lives as long as a copy of it
  // does.
  return [self = shared_from_this()](ScopePtr scope) { return self->Check(std::move(scope)); };
}

asio::awaitable<Result<std::string>> Updater::Check(ScopePtr scope) {
  // Keeps the updater alive across the suspensions. Declared before finish, it is destroyed after
  // it, so the raw pointer in Finish stays valid.
  auto self = shared_from_this();
  std::shared_ptr<Flight> flight;
  bool lead = false;
  {
    // Finding no flight and creating one happen under one lock, so two callers cannot both lead.
    // The lock is released before any co_await.
    std::lock_guard lk(mu_);
    if (!flight_) {
      flight_ = std::make_shared<Flight>();
      lead = true;
    }
    flight = flight_;
  }
  if (!lead) {
    auto answer = flight->done->Wait();
    auto ended = scope->Done();
    // The first to finish wins and the other is cancelled: index 0 is the answer, 1 the end of
    // this caller's scope. The leading check runs on in either case.
    auto w = co_await (std::move(answer) || std::move(ended));
    if (w.index() == 1) co_return Fail(scope->Cause().value_or(ErrCanceled));
    std::lock_guard lk(mu_);
    // Copied, not moved, since other waiters read the same result. An error of the leading check,
    // its cancellation included, reaches them too.
    co_return *flight->result;
  }
  // Whoever waits is answered even when this frame is destroyed half-way.
  struct Finish {
    // The order in the destructor matters: the result is stored and flight_ cleared under the
    // lock, then done opens with the lock released, because woken waiters take mu_ themselves. A
    // check that comes after the reset starts a new flight.
    Updater* u;
    std::shared_ptr<Flight> f;
    Result<std::string> result = Fail(ErrCanceled);
    ~Finish() {
      {
        std::lock_guard lk(u->mu_);
        f->result = result;
        u->flight_.reset();
      }
      f->done->Open();
    }
  } finish{this, flight};
  auto op = run(scope);
  finish.result = co_await std::move(op);
  // Must stay a copy: ~Finish runs after the return value is made and still hands finish.result to
  // the waiters.
  co_return finish.result;
}

asio::awaitable<Result<std::string>> Updater::run(ScopePtr scope) {
  {
    std::lock_guard lk(mu_);
    // Asked before any request: this process still carries the old kVersion, so the manifest would
    // look newer and the same file would be downloaded and installed again.
    if (installed_) co_return installedAnswer(*installed_);
  }
  auto http = o_.NewHTTP();
  auto fetch = Fetch(scope, http, o_.ManifestURL(), o_.Now);
  auto m = co_await std::move(fetch);
  if (!m) co_return Fail(m.error());
  // Newer is strict, so an equal or older version in the manifest also ends here.
  if (!Newer(m->Version, kVersion)) co_return fmt::format("У вас последняя версия {}", kVersion);
  // A file that cannot be replaced is not worth a download.
  auto path = o_.ProgramPath();
  if (!path) co_return Fail(path.error());
  if (auto r = CheckProgramFile(*path); !r) co_return Fail(r.error());
  auto download = Download(scope, http, *m, o_.Key);
  auto bytes = co_await std::move(download);
  if (!bytes) co_return Fail(bytes.error());
  if (auto r = Install(std::move(*bytes)); !r) co_return Fail(r.error());
  {
    std::lock_guard lk(mu_);
    // Set only after Install succeeded; a failure leaves it empty, and the next check tries the
    // whole path again.
    installed_ = m->Version;
  }
  o_.Logger->Printf("установлено обновление {}, перезапуск", m->Version);
  co_return installedAnswer(m->Version);
}

Result<void> Updater::Install(std::string bytes) {
  auto path = o_.ProgramPath();
  if (!path) return Fail(path.error());
  if (auto r = applyTo(*path, bytes); !r) return r;
  // Reached only when the file was replaced. The task gets its own copies of what it needs, not
  // this, and the delay (500 ms by default) lets run log and answer first.
  tasks_.Spawn(o_.Executor, restartAfter(o_.RestartDelay, o_.Restart, o_.Logger), "перезапуск после обновления");
  return Ok();
}

asio::awaitable<void> updateLoop(ScopePtr scope, LoggerPtr log, CheckFunc check, SleepFunc sleep) {
  auto ex = co_await asio::this_coro::executor;
  auto first = sleep(scope, kFirstCheck);
  // A false from sleep ends the loop, here before the first check and below between checks.
  bool awake = co_await std::move(first);
  while (awake) {
    // A new child scope for each pass, so the time one check used does not shorten the next.
    auto limited = scope->WithTimeout(ex, kCheckLimit);
    auto op = check(limited);
    auto r = co_await std::move(op);
    limited->Cancel();
    // Looks at the outer scope, since limited was cancelled just above in any case. A check that
    // only ran out of time is therefore logged, and the loop goes on.
    if (scope->IsCancelled()) co_return;  // the program is stopping; the check only saw that
    if (!r) log->Printf("проверка обновлений: {}", r.error());
    else if (!r->empty()) log->Printf("проверка обновлений: {}", *r);
    // Counted from the end of the check: one that took 2 minutes puts the next start 62 minutes
    // after its own.
    auto pause = sleep(scope, kEvery);
    awake = co_await std::move(pause);
  }
}

}  // namespace zm::update
