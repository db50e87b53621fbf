/*
 * Takes print jobs from the cabinet, prints them copy by copy and reports each result. Run drives
 * three coroutines side by side: run polls and prints, resend retries results that did not arrive,
 * and recover follows copies an earlier run left with a spooler. They meet in the ledger: a result
 * is written there before it is sent and leaves only after delivery or pruning, so a job offered
 * twice is recognised by handleJob. The mutex guards the status, the channel interval and the
 * callbacks; it is released before anything is awaited and before a callback runs.
 */
#include "agent/agent.hpp"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/encoding.hpp"
#include "core/strings.hpp"

namespace zm::agent {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

constexpr int kPollLimit = 5;
constexpr size_t kRecentJobs = 50;
constexpr Duration kIdleCheck = 2s;
constexpr Duration kMaxBackoff = 30s;
constexpr Duration kSyncAgain = 60s;
constexpr Duration kSyncRetry = 30s;
// A poll that brought jobs may have left more waiting, since each asks for at most kPollLimit, so
// the next one follows almost at once.
constexpr Duration kAfterJobs = 200ms;

constexpr char kSecretLocked[] =
    "Мостин не подключён: секрет подключения не открылся ({}). Он сохранён и откроется сам, когда ключ вернётся; "
    "или подключите Мостин заново кодом из кабинета.";

constexpr char kSecretUnsafe[] =
    "Мостин не подключён: секрет подключения не используется, потому что {}, и другие пользователи могли его "
    "подменить. Оставьте папку настроек и config.json только своими (без записи для всех) и перезапустите Мостин, "
    "или подключите Мостин заново кодом из кабинета.";

// The printer list comes from the system's print queues.
constexpr char kPrintersFailed[] = "принтеры системы печати: {}";

// An empty language passes as supported. The match is exact, so "TSPL" in capitals would be
// refused.
bool supportedLanguage(const std::string& l) { return l.empty() || l == "tspl" || l == "zpl" || l == "ezpl"; }

// The cabinet answered the result and will not take it, however often it is
// sent: a refusal in its envelope or a client error. Outages, rate limits and
// redirects are worth another try.
bool refusedForGood(const Error& err) {
  // An error that is not an API answer, such as a lost connection, is worth a retry. By status:
  // 200 and 404 are final, while 302, 408, 429 and 503 are tried again.
  const auto* a = err.As<api::APIError>();
  if (!a || a->Status == 408 || a->Status == 429) return false;
  return a->Status < 300 || (a->Status >= 400 && a->Status < 500);
}

}  // namespace

// The ledger built here by default uses logger_ and clock_, which works because both are declared
// before ledger_ in the class and so are initialised first. Keep that order.
Agent::Agent(Private, std::shared_ptr<config::Config> cfg, std::shared_ptr<API> api,
             std::shared_ptr<printer::Printers> printers, LoggerPtr logger, Clock clock, std::shared_ptr<Ledger> ledger)
    : cfg_(std::move(cfg)),
      api_(std::move(api)),
      printers_(std::move(printers)),
      logger_(std::move(logger)),
      clock_(std::move(clock)),
      ledger_(ledger ? std::move(ledger) : Ledger::Open("", logger_, clock_.Now)) {}

// Run and RunChannel call shared_from_this, so an agent must be owned by a shared_ptr; creating it
// here ensures that.
std::shared_ptr<Agent> Agent::Make(std::shared_ptr<config::Config> cfg, std::shared_ptr<API> api,
                                   std::shared_ptr<printer::Printers> printers, LoggerPtr logger, Clock clock,
                                   std::shared_ptr<Ledger> ledger) {
  return std::make_shared<Agent>(Private{}, std::move(cfg), std::move(api), std::move(printers), std::move(logger),
                                 std::move(clock), std::move(ledger));
}

// The && waits for all three loops, so Run ends only when the last of them has. Each gets its own
// shared pointer to the agent, which keeps it alive while they are suspended.
asio::awaitable<void> Agent::Run(ScopePtr scope) {
  auto self = shared_from_this();
  // Entries saved without a binding get the current one first, so that the spooled copies read
  // next already carry it.
  if (auto b = binding(); !b.Server.empty()) (void)ledger_->Adopt(b);
  // Taken before anything prints: the copies an earlier run left in a queue.
  auto left = ledger_->Spooled();
  auto polling = run(self, scope);
  auto resending = resend(self, scope);
  auto following = recover(self, scope, std::move(left));
  co_await (std::move(polling) && std::move(resending) && std::move(following));
}

// One round is: make sure the computer is linked, report printers if due, poll, print the batch in
// order, wait. A Sleep that returns false means the scope ended, and the loop leaves at once.
asio::awaitable<void> Agent::run(std::shared_ptr<Agent> self, ScopePtr scope) {
  std::optional<MonoTime> nextSync;  // none: report at once
  Duration backoff{0};
  while (!scope->IsCancelled()) {
    // While unlinked, reopenSecret is tried every kIdleCheck and also refreshes the error the user
    // sees.
    if (!self->cfg_->Connected() && !self->reopenSecret()) {
      if (!co_await self->clock_.Sleep(scope, kIdleCheck)) co_return;
      continue;
    }
    // Measured on the monotonic clock, so changing the system time neither delays nor hastens a
    // report.
    if (!nextSync || self->clock_.Mono() > *nextSync) {
      auto synced = co_await self->syncPrinters(scope);
      if (!synced) {
        self->log("принтеры: {}", synced.error());
        {
          std::lock_guard lk(self->mu_);
          self->status_.SyncError = syncRefusal(synced.error());
        }
        self->reportRevoked(synced.error());
        // A failed report does not hold up printing: the poll below still runs, and the report is
        // tried again after 30 s instead of 60 s.
        nextSync = self->clock_.Mono() + kSyncRetry;
      } else {
        nextSync = self->clock_.Mono() + kSyncAgain;
      }
    }
    // If the computer is linked elsewhere while the batch prints, the results still carry the old
    // binding, and deliver will not send them to the new cabinet.
    Binding from = self->binding();  // the jobs of this poll come from it
    auto batch = co_await self->api_->PollJobs(scope, kPollLimit);
    if (!batch) {
      if (scope->IsCancelled()) co_return;  // shutdown, not an outage
      self->handleError(batch.error());
      // Successive failures wait 2, 4, 8, 16 and then 30 s; one good poll resets this to zero.
      backoff = backoff == Duration{0} ? 2s : std::min<Duration>(backoff * 2, kMaxBackoff);
      if (!co_await self->clock_.Sleep(scope, backoff)) co_return;
      continue;
    }
    backoff = Duration{0};
    {
      std::lock_guard lk(self->mu_);
      self->status_.Connected = true;
      self->status_.LastPollAt = self->clock_.Now();
      self->status_.LastError.clear();
      // Without a positive value from the server the last known one stays in the status.
      if (batch->PollSeconds > 0) self->status_.PollSeconds = batch->PollSeconds;
    }
    for (auto& job : batch->Jobs) {
      if (scope->IsCancelled()) co_return;  // quitting: the rest are offered again later
      co_await self->handleJob(scope, from, std::move(job));
    }
    // Only an empty batch waits the full poll interval.
    Duration wait = batch->Jobs.empty() ? self->pollInterval(batch->PollSeconds) : kAfterJobs;
    auto woken = co_await self->waitNext(scope, wait);
    if (!woken) co_return;
    // A wake signal makes the printer report due before the next poll; a jobs signal or the timer
    // leads to the poll alone.
    if (*woken) nextSync.reset();
  }
}

// Returns nothing when the scope ended, true when a wake signal was pending, and false when the
// timer ran out or only jobs were announced.
asio::awaitable<std::optional<bool>> Agent::waitNext(ScopePtr scope, Duration d) {
  // Signals are taken after the race, not by its branches: a branch that
  // lost would drop the signal it had taken.
  auto sleep = clock_.Sleep(scope, d);
  auto jobs = jobs_.Pending();
  auto wake = wake_.Pending();
  auto r = co_await (std::move(sleep) || std::move(jobs) || std::move(wake));
  if (r.index() == 0 && !std::get<0>(r)) co_return std::nullopt;
  jobs_.TryTake();  // the poll that follows answers it
  // Read whichever branch won the race, so a wake that arrived together with the timer or a jobs
  // signal still counts.
  co_return wake_.TryTake();
}

Duration Agent::configuredPoll() const {
  return std::chrono::seconds(cfg_->Read([](const config::Data& d) { return d.PollSeconds; }));
}

api::PrinterReport PrinterReport(const printer::Info& info, const config::Profile& p) {
  auto [dx, dy] = p.OffsetDots();
  return {.Key = info.Key,
          .Name = info.Name,
          .Driver = info.Driver,
          .Port = info.Port,
          .Kind = info.Kind,
          .Language = p.Language,
          .DPI = p.DPI,
          .Darkness = p.Darkness,
          .Speed = p.Speed,
          .GapMm = p.GapMm,
          .Direction = p.Direction,
          .OffsetXDots = dx,
          .OffsetYDots = dy,
          .LabelWidthMm = p.LabelWidthMm,
          .LabelHeightMm = p.LabelHeightMm,
          .CompressLarge = p.CompressLarge};
}

Duration ServerSeconds(int64_t seconds) {
  // The most whole seconds a Duration can hold. A larger number from the server would overflow in
  // the conversion, so it is cut to this.
  constexpr int64_t longest = std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count();
  return seconds < 1 ? Duration{0} : Duration(std::chrono::seconds(std::min(seconds, longest)));
}

// The server's interval wins over the configured one, and an open channel can only lengthen it:
// with 5 s from the server and 60 s from the channel the result is 60 s. Once the channel closes,
// channelPoll_ is zero and 5 s applies again.
Duration Agent::pollInterval(int64_t serverSeconds) const {
  Duration base = serverSeconds >= 1 ? ServerSeconds(serverSeconds) : configuredPoll();
  std::lock_guard lk(mu_);
  return std::max(base, channelPoll_);
}

// Refreshes the printer list first, so the report shows the current queues. A failure at either
// step returns before the status is touched, leaving LastSyncAt at the last success.
asio::awaitable<Result<void>> Agent::syncPrinters(ScopePtr scope) {
  auto refreshed = co_await printers_->Refresh();
  if (!refreshed) co_return Fail(Errorf(kPrintersFailed, refreshed.error()));
  std::vector<api::PrinterReport> reports;
  for (const auto& info : printers_->Reported()) {
    reports.push_back(PrinterReport(info, printers_->ProfileFor(info)));
  }
  // Counted now because the reports are moved into the request below.
  size_t count = reports.size();
  auto sent = co_await api_->SyncPrinters(scope, std::move(reports));
  if (!sent) co_return Fail(sent.error());
  {
    std::lock_guard lk(mu_);
    status_.LastSyncAt = clock_.Now();
    status_.SyncError.clear();
  }
  log("принтеры сообщены серверу: {}", count);
  co_return Ok();
}

// Decides from the ledger whether the job is new, partly printed or already settled, then checks
// it and prints the missing copies. The ledger is updated between steps, so a stop at any copy
// leaves a record to resume from.
asio::awaitable<void> Agent::handleJob(ScopePtr scope, Binding from, api::Job job) {
  int done = 0;  // copies printed here before
  if (auto kept = ledger_->Find(from, job.ID)) {
    // A spooler holds a copy whose end is not known yet. Printing again could double it, and there
    // is no result to report so far.
    if (kept->Status == LedgerEntry::kSpooled) {
      log("задание {} ещё в очереди печати «{}»: повторно не печатается", job.ID, kept->Queue);
      co_return;
    }
    if (kept->Final()) {
      // Printed here already; the cabinet offers it again because our result never reached it.
      log("задание {} уже напечатано здесь ({}): повторно не печатается, итог отправлен снова", job.ID, kept->Status);
      // Passing false keeps deliver from signalling undelivered_ and from logging an outage each
      // time the same job is offered.
      auto again = deliver(scope, std::move(*kept), false);
      co_await std::move(again);
      co_return;
    }
    // With 5 copies asked and 2 recorded, the loop below starts at 2 and prints three more.
    done = kept->Printed;
    log("задание {}: {} из {} копий уже напечатаны здесь, печатаются остальные", job.ID, done, std::max(job.Copies, 1));
  }
  auto payload = Base64Decode(job.PayloadBase64);
  JobRecord rec{.ID = job.ID,
                .PrinterKey = job.PrinterKey,
                .Name = job.Name,
                .Bytes = payload ? static_cast<int64_t>(payload->size()) : 0,
                .At = clock_.Now()};
  std::optional<std::string> refusal;
  if (!payload || payload->empty()) refusal = "задание пришло без данных";
  else if (!supportedLanguage(job.Language))
    refusal = fmt::format("язык принтера {} не поддерживается этой версией", job.Language);
  // After a refusal this holds a null printer as a success, so the check below does not replace
  // the reason already found. No printer is opened for a job that will not print.
  auto printer = refusal ? Result<std::shared_ptr<printer::Printer>>(nullptr) : printers_->Open(job.PrinterKey);
  if (!printer) refusal = printer.error().Text();
  if (refusal) {
    // A refused job goes through finish like a printed one, so the cabinet learns why and the
    // ledger remembers it.
    co_await finish(scope, from, LedgerEntry::kFailed, std::move(*refusal), std::move(rec));
    co_return;
  }
  // A job with zero or negative copies prints once.
  LedgerEntry progress{.ID = job.ID, .Binding = from, .PrinterKey = job.PrinterKey, .Status = LedgerEntry::kStopped,
                       .Name = job.Name, .Bytes = rec.Bytes, .Copies = std::max(job.Copies, 1), .Printed = done};
  // Here i is both the index of the copy and the number already finished, which is why it is
  // passed on as the printed count.
  for (int i = done; i < progress.Copies; ++i) {
    if (scope->IsCancelled()) co_return stopPrinting(std::move(progress), i);  // no new print after quit
    // The callback writes the spooled entry while Print is still waiting for the copy's end, so a
    // crash during that wait leaves a trace in the ledger.
    auto printing = (*printer)->Print(*payload, onSpooled(progress, i));
    auto printed = co_await std::move(printing);
    if (!printed && printed.error().Is(printer::ErrPrintingStopped)) co_return stopPrinting(std::move(progress), i);
    // The copy stays with the spooler and the entry written by onSpooled is left alone; the next
    // start reads it through Spooled and follows it.
    if (!printed && printed.error().Is(printer::ErrWatchStopped)) {
      // On record as handed to the spooler.
      log("задание {} осталось в очереди печати: Мостин завершает работу, итог проверится при следующем запуске",
          job.ID);
      co_return;
    }
    // The first copy that fails ends the whole job as failed; the remaining ones are not tried.
    if (!printed) {
      co_await finish(scope, from, LedgerEntry::kFailed, printed.error().Text(), std::move(rec));
      co_return;
    }
    // A restart in the middle prints only the rest.
    if (i + 1 < progress.Copies) (void)ledger_->Put(progressAt(progress, i + 1));
  }
  co_await finish(scope, from, LedgerEntry::kDone, "", std::move(rec));
}

// Queue and spool job are cleared because a stopped entry has no copy in a queue to follow.
LedgerEntry Agent::progressAt(LedgerEntry progress, int printed) const {
  progress.Status = LedgerEntry::kStopped;
  progress.Printed = printed;
  progress.Queue.clear();
  progress.SpoolJob = 0;
  progress.At = clock_.Now();
  return progress;
}

// The callback owns the ledger pointer, the clock function and the progress, and does not refer to
// the agent, so it does not depend on the agent's lifetime. Printed counts the copies finished
// before this one: when the third copy is spooled, it says 2.
printer::OnSpooled Agent::onSpooled(LedgerEntry progress, int printed) const {
  return [ledger = ledger_, now = clock_.Now, progress = std::move(progress), printed](const printer::Spooled& s) {
    LedgerEntry e = progress;
    e.Status = LedgerEntry::kSpooled;
    e.Printed = printed;
    e.Queue = s.Queue;
    e.SpoolJob = s.JobID;
    e.At = now();
    (void)ledger->Put(std::move(e));
  };
}

void Agent::stopPrinting(LedgerEntry progress, int printed) {
  // With no copy finished there is no progress to keep, and the job can start from the beginning
  // when offered again.
  if (printed == 0) {
    log("задание {} не напечатано: Мостин завершает работу, кабинет предложит задание снова", progress.ID);
    return;
  }
  (void)ledger_->Put(progressAt(progress, printed));
  log("задание {}: напечатано {} из {} копий, Мостин завершает работу; остальные напечатаются, когда кабинет "
      "предложит задание снова",
      progress.ID, printed, progress.Copies);
}

// Settles a job in a fixed order: ledger, status, then the cabinet.
asio::awaitable<void> Agent::finish(ScopePtr scope, Binding from, std::string status, std::string message,
                                    JobRecord rec) {
  rec.Status = status;
  rec.Message = message;
  LedgerEntry entry{.ID = rec.ID, .Binding = std::move(from), .PrinterKey = rec.PrinterKey, .Status = status,
                    .Message = message, .At = clock_.Now()};
  // Kept before the result is sent: a crash from here on cannot print the job
  // twice. A job a spooler took is on record from the moment it did.
  (void)ledger_->Put(entry);
  // Saved for the log line, since the record is moved away next.
  int64_t bytes = rec.Bytes;
  record(std::move(rec));
  if (status == LedgerEntry::kDone) log("задание {} напечатано на {} ({})", entry.ID, entry.PrinterKey, ByteCount(bytes));
  else log("задание {} не напечатано на {}: {}", entry.ID, entry.PrinterKey, message);
  if (scope->IsCancelled()) co_return;  // quitting: sent at the next start
  auto first = deliver(scope, std::move(entry), true);
  co_await std::move(first);
}

// The outcome decides what happens to the entry: accepted removes it, refused for good marks it,
// and an outage leaves it for a later attempt. A marked entry is not resent, yet Find still
// returns it, which stops a second printing.
asio::awaitable<bool> Agent::deliver(ScopePtr scope, LedgerEntry entry, bool firstTry) {
  // Another binding's cabinet must not get it; kept for when this one is back.
  if (entry.Binding != binding()) {
    if (firstTry) log("итог задания {} не отправлен: Мостин подключён теперь к другому кабинету", entry.ID);
    co_return false;
  }
  auto report = api_->ReportJob(scope, entry.ID, entry.Status, entry.Message);
  auto reported = co_await std::move(report);
  if (reported) {
    (void)ledger_->Remove(entry.Binding, entry.ID);
    if (!firstTry) log("итог задания {} доставлен серверу", entry.ID);
    co_return true;
  }
  if (refusedForGood(reported.error())) {
    log("сервер не принял итог задания {}: {}; задание не печатается снова, пока оно в журнале", entry.ID,
        reported.error());
    (void)ledger_->MarkRefused(entry.Binding, entry.ID);
    co_return true;
  }
  if (firstTry) {
    log("итог задания {} не доставлен серверу: {}; Мостин отправит его снова", entry.ID, reported.error());
    // Tells the resending side that a result is waiting.
    undelivered_.Signal();
  }
  co_return false;
}

// Ledger entries are matched by comparing bindings exactly, so trailing slashes are dropped;
// otherwise the same server written with and without one would count as two.
Binding Agent::binding() const {
  auto b = cfg_->CurrentBinding();
  while (b.Server.ends_with('/')) b.Server.pop_back();
  return {std::move(b.Server), std::move(b.DeviceID)};
}

// Counts every status other than "done" as failed.
void Agent::record(JobRecord rec) {
  std::lock_guard lk(mu_);
  if (rec.Status == "done") ++status_.Printed;
  else ++status_.Failed;
  auto& list = status_.RecentJobs ? *status_.RecentJobs : status_.RecentJobs.emplace();
  list.insert(list.begin(), std::move(rec));
  // The newest is at the front, so cutting the end drops the oldest: a 51st record pushes out the
  // first.
  if (list.size() > kRecentJobs) list.resize(kRecentJobs);
}

// Touches only the status shown to the user: nothing goes into the ledger or to the cabinet.
void Agent::RecordLocal(std::string printerKey, std::string name, int64_t bytes, std::optional<Error> err) {
  record({.ID = 0,
          .PrinterKey = std::move(printerKey),
          .Name = std::move(name),
          .Bytes = bytes,
          .Status = err ? "failed" : "done",
          .Message = err ? err->Text() : "",
          .At = clock_.Now()});
}

// A distrusted secret is reported ahead of a locked one. If neither applies the computer is simply
// not linked, and the empty text clears an old error.
bool Agent::reopenSecret() {
  if (cfg_->ReopenSecret()) {
    log("секрет устройства открылся: Мостин снова подключён к кабинету");
    return true;
  }
  // Not linked: no error, unless a kept secret waits for its key or is distrusted.
  if (auto unsafe = cfg_->SecretUnsafe()) {
    setError(fmt::format(kSecretUnsafe, *unsafe));
    return false;
  }
  auto locked = cfg_->SecretLocked();
  setError(locked ? fmt::format(kSecretLocked, *locked) : "");
  return false;
}

// The user sees the text from explain, while the log gets the error itself.
void Agent::handleError(const Error& err) {
  setError(explain(err));
  log("сервер: {}", err);
  reportRevoked(err);
}

// Also marks the link as down, even when the text is empty.
void Agent::setError(std::string text) {
  std::lock_guard lk(mu_);
  status_.Connected = false;
  status_.LastError = std::move(text);
}

// Does nothing for errors other than a revocation. The callback is copied under the lock and
// called after it is released, because one that calls Status or a setter would otherwise deadlock
// on mu_.
void Agent::reportRevoked(const Error& err) {
  const auto* revoked = err.As<api::RevokedError>();
  if (!revoked) return;
  RevokedFunc fn;
  {
    std::lock_guard lk(mu_);
    fn = revoked_;
  }
  if (fn) fn(*revoked);
}

agent::Status Agent::Status() const {
  std::lock_guard lk(mu_);
  return status_;
}

// Cancels the open channel's scope, if there is one, and then wakes the poll loop to report
// printers under the new binding. The reset runs outside the lock.
void Agent::BindingChanged() {
  std::function<void()> reset;
  {
    std::lock_guard lk(mu_);
    reset = resetChannel_;
  }
  if (reset) reset();
  wake_.Signal();
}

// Both signals cut the wait after a poll short, but only this one also makes the printer report
// due.
void Agent::Wake() { wake_.Signal(); }
void Agent::JobsQueued() { jobs_.Signal(); }

void Agent::SetRevoked(RevokedFunc fn) {
  std::lock_guard lk(mu_);
  revoked_ = std::move(fn);
}

void Agent::SetTerminalRevoked(TerminalRevokedFunc fn) {
  std::lock_guard lk(mu_);
  terminalRevoked_ = std::move(fn);
}

}  // namespace zm::agent
