/*
 * Submits a job to a spooler queue and polls the queue until the job's fate can be told. Print and
 * Follow each open the queue and then share one watch, which ends in success, in a failure, or in
 * an attempt to take the job off the queue with the cause in words. The coroutines run their
 * blocking spooler calls through RunBlocking, and the queue handle captured there keeps the queue
 * open until the last of them is done.
 */
#include "printer/spooler_printer.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/blocking.hpp"
#include "platform/texts.hpp"

namespace asio = boost::asio;

namespace zm::printer {
namespace {

using platform::JobStatus;
using platform::PrinterAttribute;
using platform::PrinterStatus;

// A job that is printing but in trouble is no progress; counting it would keep restarting the idle
// clock.
bool printsCleanly(uint32_t status) { return (status & JobStatus::Printing) && !(status & JobStatus::Trouble); }

// The result points into jobs, so it is valid only while that vector lives unchanged.
const spoolJob* findJob(const std::vector<spoolJob>& jobs, uint32_t id) {
  auto it = std::find_if(jobs.begin(), jobs.end(), [id](const spoolJob& j) { return j.ID == id; });
  return it == jobs.end() ? nullptr : &*it;
}

// The text is chosen at run time, so fmt cannot check it when compiling; a malformed one throws
// here.
std::string named(std::string_view text, const std::string& name) { return fmt::format(fmt::runtime(text), name); }

}  // namespace

SpoolerPrinter::SpoolerPrinter(printer::Info i, Opener o)
    : info(std::move(i)), open(std::move(o)), now(MonoNow), sleep(SleepFor) {}

asio::awaitable<Result<SpoolerPrinter::Queue>> SpoolerPrinter::openQueue() {
  auto opening = RunBlocking([o = open, name = info.Name] { return o(name); });
  auto opened = co_await std::move(opening);
  if (!opened) co_return Fail(Errorf("принтер «{}» не открывается: {}", info.Name, opened.error()));
  // Ownership moves to a shared handle whose deleter closes the queue, so early returns need no
  // Close of their own.
  co_return Queue(opened->release(), [](spoolQueue* p) {
    p->Close();
    delete p;
  });
}

asio::awaitable<Result<void>> SpoolerPrinter::Print(std::string data, OnSpooled spooled) {
  if (data.empty()) co_return Fail("пустое задание");
  auto opening = openQueue();
  auto q = co_await std::move(opening);
  if (!q) co_return Fail(q.error());
  // The job is told about on the thread that submitted it, before anything
  // else can run: a program ending then has it on record.
  auto submitting = RunBlocking([q = *q, d = std::move(data), gate = gate, spooled = std::move(spooled),
                                 name = info.Name]() -> Result<uint32_t> {
    // Checked right before submitting, so a quit that came while the queue was opening still stops
    // the job.
    if (gate && gate->Closed()) return Fail(ErrPrintingStopped);
    auto job = q->Submit(d);
    if (job && spooled) spooled({name, *job});
    return job;
  });
  auto job = co_await std::move(submitting);
  if (!job) co_return Fail(job.error());
  auto watch = await(*q, *job);
  co_return co_await std::move(watch);
}

asio::awaitable<Result<void>> SpoolerPrinter::Follow(Spooled job) {
  auto opening = openQueue();
  auto q = co_await std::move(opening);
  if (!q) co_return Fail(Errorf("{}: {}", ErrNotFollowed, q.error()));
  auto looking = RunBlocking([q = *q, id = job.JobID] { return q->Job(id); });
  auto found = co_await std::move(looking);
  // Two layers: a failed lookup leaves the fate unknown, while a successful but empty one means
  // the queue no longer has the job.
  if (!found) co_return Fail(Errorf("{}: {}", ErrNotFollowed, found.error()));
  if (!*found) co_return Ok();  // left the queue while no one watched: printed, as far as anyone can tell
  auto watch = await(*q, job.JobID);
  co_return co_await std::move(watch);
}

// Polls every 100 ms with three clocks: a known fault lasting 2 s, 15 s without progress, or 10
// minutes in all make it withdraw the job. A job that disappears from the list ends the loop and
// is judged by the flags seen on the way.
asio::awaitable<Result<void>> SpoolerPrinter::await(Queue q, uint32_t job) {
  const MonoTime start = now();
  MonoTime lastProgress = start;
  std::optional<MonoTime> problemSince;
  bool seenPrinting = false, seenDeleting = false;
  std::vector<spoolJob> lastJobs;
  bool lastErr = false;
  // A quit ends the watch, not the job: the spooler still holds it.
  auto scope = gate ? gate->Quit() : Scope::Make();
  for (;;) {
    if (scope->IsCancelled()) co_return Fail(ErrWatchStopped);
    auto listing = RunBlocking([q] { return q->Jobs(); });
    auto jobs = co_await std::move(listing);
    const MonoTime t = now();
    if (!jobs) {
      // One failed listing does not end the watch. It is no progress either, so a queue that stays
      // silent runs into the idle limit.
      lastErr = true;
    } else {
      const spoolJob* j = findJob(*jobs, job);
      if (!j) break;
      const uint32_t status = j->Status;
      // Tested before any fault, so a finished job is not failed for trouble the printer has
      // afterwards.
      if (status & (JobStatus::Printed | JobStatus::Complete)) co_return Ok();
      // Gone after a fault is no print, whether or not it had started.
      if ((status & JobStatus::Aborted) == JobStatus::Aborted)
        co_return Fail(named(platform::Texts().jobAborted, info.Name));
      // Remembered across polls, because once the job is gone its status can no longer be read.
      seenDeleting |= (status & (JobStatus::Deleting | JobStatus::Deleted)) != 0;
      seenPrinting |= (status & JobStatus::Printing) != 0;
      // Any job printing counts, since ours may be waiting behind it. If the jobs ahead print
      // until second 40 and then all stops, the idle limit strikes at second 55, not 15.
      if (std::any_of(jobs->begin(), jobs->end(), [](const spoolJob& o) { return printsCleanly(o.Status); })) {
        lastProgress = t;
        problemSince.reset();
      } else {
        auto finding = knownCause(q, status);
        auto cause = co_await std::move(finding);
        if (!cause) {
          // The fault has to last without a break: seen at 3 s and gone at 4 s, it starts again
          // from zero when it returns.
          problemSince.reset();
        } else {
          if (!problemSince) problemSince = t;
          if (t - *problemSince >= known) {
            auto w = withdraw(q, job, std::move(*cause));
            co_return co_await std::move(w);
          }
        }
      }
      lastJobs = std::move(*jobs);
      lastErr = false;
    }
    // Catches stalls without a known cause; stallCause then looks for the best explanation.
    if (t - lastProgress >= idle) {
      auto finding = stallCause(q, job, lastJobs, lastErr);
      auto cause = co_await std::move(finding);
      auto w = withdraw(q, job, std::move(cause));
      co_return co_await std::move(w);
    }
    // Holds even while labels keep coming out, as progress moves only the idle clock.
    if (t - start >= limit) {
      auto w = withdraw(q, job, fmt::format("принтер «{}» печатал слишком долго", info.Name));
      co_return co_await std::move(w);
    }
    auto pause = sleep(scope, poll);
    co_await std::move(pause);
  }
  // Left the queue: deleted there without ever reaching the printer, or done.
  if (seenDeleting && !seenPrinting) co_return Fail(named(platform::Texts().jobDeletedFromQueue, info.Name));
  co_return Ok();
}

asio::awaitable<Result<void>> SpoolerPrinter::withdraw(Queue q, uint32_t job, std::string cause) {
  // The outcome is a failure with the cause, plus whether the job was taken off or is still
  // queued, unless the job turns out to have left by itself.
  auto cancelling = RunBlocking([q, job] { return q->Cancel(job); });
  auto cancelled = co_await std::move(cancelling);
  if (cancelled) co_return Fail(cause + std::string(platform::Texts().jobWithdrawn));
  // Deleting failed; the job may have left the queue by itself meanwhile.
  auto listing = RunBlocking([q] { return q->Jobs(); });
  auto jobs = co_await std::move(listing);
  // A second listing that fails proves nothing, so the job is then reported as left in the queue.
  if (jobs && !findJob(*jobs, job)) co_return Ok();
  co_return Fail(cause + std::string(platform::Texts().jobLeftQueued));
}

asio::awaitable<std::optional<std::string>> SpoolerPrinter::knownCause(Queue q, uint32_t status) {
  // A paused job explains itself, so the printer is not asked.
  if (status & JobStatus::Paused) co_return paused();
  auto reading = RunBlocking([q] { return q->State(); });
  auto state = co_await std::move(reading);
  // An unreadable state counts as no known cause, which also resets the fault clock in await and
  // leaves the matter to the idle limit.
  if (!state) co_return std::nullopt;
  co_return printerCause(*state);
}

asio::awaitable<std::string> SpoolerPrinter::stallCause(Queue q, uint32_t job, std::vector<spoolJob> lastJobs,
                                                        bool lastErr) {
  // With the latest listing failed, older job flags could mislead, so the silence itself is the
  // cause.
  if (lastErr) co_return named(platform::Texts().queueSilent, info.Name);
  const spoolJob* j = findJob(lastJobs, job);
  const uint32_t status = j ? j->Status : 0;
  if (auto c = jobCause(status)) co_return *c;
  // The job ahead may be the one that is stuck: ours shows no fault while the first one reports no
  // paper.
  for (const auto& other : lastJobs)
    if (auto c = jobCause(other.Status)) co_return *c;
  auto finding = knownCause(q, status);
  auto cause = co_await std::move(finding);
  // Nothing reported a fault, yet nothing moved: the printer is taken to be offline.
  co_return cause ? *cause : offline();
}

// Opens its own handle and closes it before looking at the result, so a failed read leaves nothing
// open. Failing to open or read gives an empty text, the same as no fault.
std::string SpoolerPrinter::problem() const {
  auto q = open(info.Name);
  if (!q) return {};
  auto state = (*q)->State();
  (*q)->Close();
  if (!state) return {};
  return printerCause(*state).value_or("");
}

std::optional<std::string> SpoolerPrinter::printerCause(const platform::SpoolState& s) const {
  // The first match wins, so order is priority: a printer flagged both PaperOut and Error is
  // reported as out of paper, the more useful message.
  if (s.attributes & PrinterAttribute::WorkOffline) return offline();
  if (s.status & PrinterStatus::Paused) return paused();
  if (s.status & (PrinterStatus::Offline | PrinterStatus::NotAvailable)) return offline();
  if (s.status & PrinterStatus::PaperOut) return paperOut();
  if (s.status & (PrinterStatus::UserIntervention | PrinterStatus::DoorOpen)) return intervention();
  if (s.status & PrinterStatus::Error) return failure();
  return std::nullopt;
}

std::optional<std::string> SpoolerPrinter::jobCause(uint32_t status) const {
  // Same idea for a job's own flags, with Error last because it says least.
  if (status & JobStatus::Offline) return offline();
  if (status & JobStatus::PaperOut) return paperOut();
  if (status & JobStatus::UserIntervention) return intervention();
  if (status & JobStatus::BlockedDevQ) return fmt::format("драйвер «{}» не печатает", info.Name);
  if (status & JobStatus::Error) return failure();
  return std::nullopt;
}

std::string SpoolerPrinter::offline() const { return fmt::format("принтер «{}» не на связи", info.Name); }
std::string SpoolerPrinter::paused() const { return fmt::format("печать на «{}» приостановлена", info.Name); }
std::string SpoolerPrinter::paperOut() const {
  if (info.IsLabel) return fmt::format("принтер «{}» без этикеток", info.Name);
  return fmt::format("принтер «{}» без бумаги", info.Name);
}
std::string SpoolerPrinter::intervention() const { return fmt::format("принтер «{}» ждёт оператора", info.Name); }
std::string SpoolerPrinter::failure() const { return fmt::format("принтер «{}» сообщил об ошибке", info.Name); }

}  // namespace zm::printer
