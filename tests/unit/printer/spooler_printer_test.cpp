/*
 * Runs a spooler printer against a scripted queue and a clock that advances only inside the sleep
 * hook, so a watch of ten simulated minutes needs no real waiting. A test fills a Sim, the state
 * shared by the clock, the opener and the fake queue; the queue answers from it and leaves in it
 * what was submitted, cancelled and closed. Printer and queues refer to that Sim without owning
 * it, so it has to outlive them. The test then compares the result with the expected one and,
 * where it matters, the simulated time and the records.
 */
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#ifdef __linux__
#include "platform/linux/cups_status.hpp"
#endif
#include "platform/texts.hpp"
#include "printer/spooler_printer.hpp"
#include "support/coro.hpp"

namespace zm::printer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::JobStatus;
using platform::PrinterStatus;
using platform::SpoolState;

constexpr uint32_t J = 7;  // the job under watch
constexpr uint32_t K = 8;  // someone else's job on the same queue

// A queue whose answers follow a script over simulated time.
struct Sim {
  MonoTime start = MonoTime(std::chrono::hours(480000));
  // Initialized from start, so start has to stay declared before it.
  MonoTime t = start;
  Duration elapsed() const { return t - start; }

  // Has no default: a test that lets the printer reach the queue's job list must set it, because
  // calling an empty std::function throws.
  std::function<Result<std::vector<spoolJob>>(const Sim&)> jobs;
  std::function<SpoolState(Duration)> state = [](Duration) { return SpoolState{}; };
  bool cancelFails = false;

  // Three separate points of failure: opening the queue, Submit, and the lookup of one job by id.
  // A lookupError leaves Jobs() answering from the script.
  std::optional<Error> openError, submitError, lookupError;
  std::string submitted;
  // Holds attempts, not successes: an id is added even when cancelFails makes the call fail.
  std::vector<uint32_t> cancelled;
  int closes = 0;
};

// Holds no state of its own, so a queue opened later for the same Sim continues the same script
// and the same records.
class FakeQueue : public spoolQueue {
 public:
  explicit FakeQueue(Sim* s) : s_(s) {}
  // A refused submission leaves sim.submitted untouched; an accepted one gets J, the id the
  // scripts use for the watched job.
  Result<uint32_t> Submit(std::string_view data) override {
    if (s_->submitError) return Fail(*s_->submitError);
    s_->submitted = data;
    return J;
  }
  Result<std::vector<spoolJob>> Jobs() override { return s_->jobs(*s_); }
  // Keeps three answers apart: an error when the lookup or the script fails, the job when it is
  // listed, and an empty optional when the queue answers but no longer has it.
  Result<std::optional<spoolJob>> Job(uint32_t id) override {
    if (s_->lookupError) return Fail(*s_->lookupError);
    auto jobs = s_->jobs(*s_);
    if (!jobs) return Fail(jobs.error());
    for (const auto& j : *jobs)
      if (j.ID == id) return std::optional<spoolJob>(j);
    return std::optional<spoolJob>();
  }
  Result<SpoolState> State() override { return s_->state(s_->elapsed()); }
  // Does not take the job out of the script. A script in which cancelling has an effect must look
  // at s.cancelled itself.
  Result<void> Cancel(uint32_t id) override {
    s_->cancelled.push_back(id);
    if (s_->cancelFails) return Fail("Cancel-Job: not possible");
    return Ok();
  }
  void Close() override { ++s_->closes; }

 private:
  Sim* s_;
};

// The hooks capture sim by reference and nothing of the local p, so returning the printer by value
// leaves them valid.
SpoolerPrinter printer(Sim& sim, bool isLabel = true) {
  Info info{.Key = "spooler:Этикетки", .Name = "Этикетки", .Kind = "spooler", .IsLabel = isLabel};
  SpoolerPrinter p(info, [&sim](const std::string&) -> Result<std::unique_ptr<spoolQueue>> {
    if (sim.openError) return Fail(*sim.openError);
    return std::make_unique<FakeQueue>(&sim);
  });
  p.now = [&sim] { return sim.t; };
  // The only place where this printer's time moves. True says the wait ran its course; the quit
  // test swaps in a hook that returns false for a cancelled scope.
  p.sleep = [&sim](ScopePtr, Duration d) -> asio::awaitable<bool> {
    sim.t += d;
    co_return true;
  };
  return p;
}

// Makes a new printer for each call, but the Sim carries on: its clock, closes and cancelled add
// up over several calls.
Result<void> print(Sim& sim, bool isLabel = true, std::string data = "^XA^FDx^FS^XZ") {
  auto p = printer(sim, isLabel);
  asio::io_context ioc;
  return zm::testing::RunCoro(ioc, p.Print(std::move(data)));
}

using Jobs = std::vector<spoolJob>;
// The change falls exactly at d, since the comparison is strict: until(200ms, ...) gives the first
// list at 199ms and the second at 200ms. With 0s the second list holds from the start.
auto until(Duration d, Jobs before, Jobs after) {
  return [=](const Sim& s) -> Result<Jobs> { return s.elapsed() < d ? before : after; };
}

// The spooler's words are the platform's (Windows names its queue).
const std::string withdrawn(platform::Texts().jobWithdrawn);
// The format string is known only at run time, so fmt::runtime is needed to get past fmt's
// compile-time check.
std::string onLabels(std::string_view text) { return fmt::format(fmt::runtime(text), "Этикетки"); }
// Built during static initialization, so Texts() has to work before main starts.
const std::string deletedBeforePrinting = onLabels(platform::Texts().jobDeletedFromQueue);

// The rows below fill this by position, so adding or moving a field means changing them all.
struct WatchCase {
  std::string name;
  std::function<Result<Jobs>(const Sim&)> jobs;
  std::function<SpoolState(Duration)> state;  // none: fine throughout
  bool cancelFails = false;
  bool isLabel = true;
  std::string err;    // empty: success
  Duration at;        // simulated time when the watch ended
};

TEST(SpoolerWatch, Cases) {
  // Paper is out outside the half-open range and present within it. With 1500ms and 2500ms the
  // second outage starts at 2.5 s, and two seconds counted from there give the expected 4500ms.
  auto paperOutExcept = [](Duration from, Duration to) {
    return [=](Duration e) { return SpoolState{e >= from && e < to ? 0 : PrinterStatus::PaperOut, 0}; };
  };
  // Three limits show in the expected times: 2 s for a job or printer that is paused or a printer
  // that reports a fault, 15 s without an answer or progress, and 10 min in all, even while
  // another job prints.
  const WatchCase cases[] = {
      {"printing once, then gone", until(200ms, {{J, JobStatus::Printing}}, {}), {}, false, true, "", 200ms},
      {"reported printed", until(1s, {{J, 0}}, {{J, JobStatus::Printed}}), {}, false, true, "", 1s},
      {"deleted before printing",
       [](const Sim& s) -> Result<Jobs> {
         // The job never shows Printing before it disappears, so its end at 500ms counts as a
         // deletion. The next row has the same timing with the Printing bit set, and there the
         // same disappearance counts as success.
         if (s.elapsed() < 300ms) return Jobs{{J, 0}};
         if (s.elapsed() < 500ms) return Jobs{{J, JobStatus::Deleting}};
         return Jobs{};
       },
       {}, false, true, deletedBeforePrinting, 500ms},
      {"deleted after it showed printing",
       [](const Sim& s) -> Result<Jobs> {
         if (s.elapsed() < 300ms) return Jobs{{J, JobStatus::Printing}};
         if (s.elapsed() < 500ms) return Jobs{{J, JobStatus::Printing | JobStatus::Deleting}};
         return Jobs{};
       },
       {}, false, true, "", 500ms},
      {"job paused", until(1h, {{J, JobStatus::Paused}}, {}), {}, false, true,
       "печать на «Этикетки» приостановлена" + withdrawn, 2s},
      {"printer paused", until(1h, {{J, 0}}, {}), [](Duration) { return SpoolState{PrinterStatus::Paused, 0}; }, false,
       true, "печать на «Этикетки» приостановлена" + withdrawn, 2s},
      // Out of labels for 1.5 s, fine for 1 s, out again: the 2 s count restarts.
      {"fault clears in time, then returns", until(1h, {{J, 0}}, {}), paperOutExcept(1500ms, 2500ms), false, true,
       "принтер «Этикетки» без этикеток" + withdrawn, 4500ms},
      {"fault clears in time, job prints",
       [](const Sim& s) -> Result<Jobs> {
         // The paper returns at 1.5 s, short of the 2 s limit, so the job is not withdrawn and its
         // disappearance at 2 s after Printing is a success.
         if (s.elapsed() < 1500ms) return Jobs{{J, 0}};
         if (s.elapsed() < 2s) return Jobs{{J, JobStatus::Printing}};
         return Jobs{};
       },
       paperOutExcept(1500ms, 1h), false, true, "", 2s},
      {"another job printing keeps the watch alive",
       [](const Sim& s) -> Result<Jobs> {
         // J itself stands still for 60 s, four times the 15 s limit; K's Printing bit is what
         // keeps the watch going. J then prints for half a second and is gone at 60.5 s.
         if (s.elapsed() < 60s) return Jobs{{K, JobStatus::Printing}, {J, 0}};
         if (s.elapsed() < 60500ms) return Jobs{{J, JobStatus::Printing}};
         return Jobs{};
       },
       {}, false, true, "", 60500ms},
      {"15 s of silence", [](const Sim&) -> Result<Jobs> { return Fail("Get-Jobs: timed out"); }, {}, false, true,
       onLabels(platform::Texts().queueSilent) + withdrawn, 15s},
      // Nothing known and nothing moving: the printer never takes the job.
      {"no progress, no known fault", until(1h, {{J, 0}}, {}), {}, false, true,
       "принтер «Этикетки» не на связи" + withdrawn, 15s},
      {"stalled out of paper, office printer", until(1h, {{J, JobStatus::Printing | JobStatus::PaperOut}}, {}), {},
       false, false, "принтер «Этикетки» без бумаги" + withdrawn, 15s},
      {"stalled behind another job's driver", until(1h, {{K, JobStatus::Printing | JobStatus::BlockedDevQ}, {J, 0}}, {}),
       {}, false, true, "драйвер «Этикетки» не печатает" + withdrawn, 15s},
      {"ten minutes behind another job", until(1h, {{K, JobStatus::Printing}, {J, 0}}, {}), {}, false, true,
       "принтер «Этикетки» печатал слишком долго" + withdrawn, 10min},
      {"withdrawal fails but the job is gone",
       [](const Sim& s) -> Result<Jobs> { return s.cancelled.empty() ? Jobs{{J, JobStatus::Paused}} : Jobs{}; }, {},
       true, true, "", 2s},
      {"withdrawal fails and the job stays", until(1h, {{J, JobStatus::Paused}}, {}), {}, true, true,
       "печать на «Этикетки» приостановлена" + std::string(platform::Texts().jobLeftQueued), 2s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sim sim;
    sim.jobs = c.jobs;
    // An empty function in the row must not replace the default, because State() calls it without
    // a check.
    if (c.state) sim.state = c.state;
    sim.cancelFails = c.cancelFails;
    auto r = print(sim, c.isLabel);
    if (c.err.empty()) {
      // The streamed text is evaluated only when the check fails, so r.error() is not touched on a
      // success.
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      // Ends the whole test on an unexpected success, since the next line needs an error to read.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.err);
    }
    // Every ending but the queue's own deletion and a clean finish takes the job off.
    if (c.err.find(": задание") != std::string::npos || c.name.starts_with("withdrawal")) {
      // Exactly one attempt is expected. The row whose withdrawal fails but whose job is gone has
      // no error text, so only the start of its name brings it here; renaming it would change what
      // is checked.
      EXPECT_EQ(sim.cancelled, std::vector<uint32_t>{J});
    } else {
      EXPECT_TRUE(sim.cancelled.empty());
    }
    EXPECT_EQ(sim.elapsed(), c.at);
    EXPECT_EQ(sim.closes, 1);
  }
}

#ifdef __linux__  // CUPS is the Linux build's spooler
// Every state a CUPS job goes through, as the watch reads it. A step holds
// until its time; after the last one the job is gone from the scheduler.
TEST(SpoolerWatch, CupsJobStates) {
  using namespace platform::linux_impl;
  // The end is exclusive, so a step that ends at 300ms no longer applies at 300ms.
  struct Step {
    Duration until;
    CupsJob job;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::string err;  // empty: printed
  };
  // Connecting and printing share JobProcessing and differ only in the sheet count. That
  // difference decides the outcomes below: a job with a sheet out may vanish or be canceled and
  // still count as printed, while one without a sheet ends as not on line.
  const CupsJob pending{.state = JobPending}, held{.state = JobHeld}, connecting{.state = JobProcessing},
      printing{.state = JobProcessing, .sheets = 1}, completed{.state = JobCompleted, .sheets = 1},
      canceled{.state = JobCanceled}, aborted{.state = JobAborted, .reasons = {"aborted-by-system"}},
      stopped{.state = JobStopped, .reasons = {"job-stopped"}},
      unprintable{.state = JobStopped, .reasons = {"document-unprintable-error"}};
  // Carries no withdrawal suffix, unlike the held and stopped cases: the scheduler has already
  // ended this job.
  const std::string abortedText =
      "система печати прервала задание на «Этикетки» после ошибки принтера: проверьте принтер и напечатайте снова";
  const Case cases[] = {
      {"completed", {{300ms, pending}, {600ms, connecting}, {1s, printing}, {1100ms, completed}}, ""},
      {"printing, then purged from the history", {{300ms, printing}}, ""},
      {"aborted while printing", {{300ms, printing}, {400ms, aborted}}, abortedText},
      {"aborted before it reached the printer", {{300ms, connecting}, {400ms, aborted}}, abortedText},
      {"canceled while pending", {{300ms, pending}, {400ms, canceled}},
       deletedBeforePrinting},
      {"canceled while printing", {{300ms, printing}, {400ms, canceled}}, ""},
      {"held", {{1h, held}}, "печать на «Этикетки» приостановлена" + withdrawn},
      {"stopped", {{1h, stopped}}, "принтер «Этикетки» сообщил об ошибке" + withdrawn},
      {"stopped, document unprintable", {{1h, unprintable}}, "драйвер «Этикетки» не печатает" + withdrawn},
      {"never reaches the device", {{1h, connecting}}, "принтер «Этикетки» не на связи" + withdrawn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sim sim;
    // Takes the first step whose end lies ahead, so steps must be listed by rising time. At 600ms
    // the "completed" case skips pending and connecting and answers with printing.
    sim.jobs = [&c](const Sim& s) -> Result<Jobs> {
      for (const auto& step : c.steps)
        if (s.elapsed() < step.until) return Jobs{{J, JobStatusBits(step.job)}};
      return Jobs{};
    };
    auto r = print(sim);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
}
#endif

TEST(SpoolerPrint, SubmitsDataUnchanged) {
  Sim sim;
  sim.jobs = until(100ms, {{J, JobStatus::Printing}}, {});
  // Twelve bytes of text, a zero, 0xff and the literal's own closing zero make 15. Without the
  // length the string would end at the first zero and the test would miss binary data.
  std::string data("SIZE 58 mm\r\n\0\xff", 15);
  ASSERT_TRUE(print(sim, true, data));
  EXPECT_EQ(sim.submitted, data);
}

// The three attempts share one Sim, so their order matters: closes must still be 0 after the first
// two and 1 after the third.
TEST(SpoolerPrint, Failures) {
  Sim sim;
  sim.jobs = until(0s, {}, {});
  auto empty = print(sim, true, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "пустое задание");

  sim.openError = Error("The printer or class does not exist.");
  auto unopened = print(sim);
  ASSERT_FALSE(unopened);
  EXPECT_EQ(unopened.error().Text(), "принтер «Этикетки» не открывается: The printer or class does not exist.");
  EXPECT_EQ(sim.closes, 0);

  // The opener checks this error first, so while it is set Submit is never reached.
  sim.openError.reset();
  sim.submitError = Error("принтер «Этикетки» не принял задание: Destination not accepting jobs.");
  auto refused = print(sim);
  ASSERT_FALSE(refused);
  // A refusal by Submit comes through word for word, whereas a failed open gets the printer's name
  // put in front.
  EXPECT_EQ(refused.error().Text(), sim.submitError->Text());
  EXPECT_EQ(sim.closes, 1);
}

// The caller hears of the job the moment the queue holds it, before the
// watch; once printing stopped nothing is handed over.
TEST(SpoolerPrint, TellsWhereTheJobWaitsAndStartsNothingOnceStopped) {
  Sim sim;
  // J waits a full second behind K, so a notice given only after the watch would carry 1s instead
  // of the 0s expected below.
  sim.jobs = until(1s, {{K, JobStatus::Printing}, {J, 0}}, {{J, JobStatus::Printed}});
  auto p = printer(sim);
  std::vector<std::pair<Spooled, Duration>> told;
  asio::io_context ioc;
  ASSERT_TRUE(zm::testing::RunCoro(ioc, p.Print("label", [&](const Spooled& s) { told.push_back({s, sim.elapsed()}); })));
  // Has to stop the test on a wrong count, as the lines below index the first entry.
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].first.Queue, "Этикетки");
  EXPECT_EQ(told[0].first.JobID, J);
  EXPECT_EQ(told[0].second, 0s);

  auto gate = std::make_shared<PrintGate>();
  gate->Close();
  p.gate = gate;
  // The first print left "label" here, which would hide whether the second one submitted anything.
  sim.submitted.clear();
  auto r = zm::testing::RunCoro(ioc, p.Print("label", [&](const Spooled& s) { told.push_back({s, sim.elapsed()}); }));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrPrintingStopped));
  EXPECT_EQ(sim.submitted, "");
  EXPECT_EQ(told.size(), 1u);
}

// A quit while the job waits in the queue ends the watch at once and leaves
// the job there: nothing is withdrawn.
TEST(SpoolerPrint, AQuitEndsTheWatchAndLeavesTheJobQueued) {
  Sim sim;
  // Without the quit, K's printing would keep this watch going up to the ten-minute limit, so an
  // end at 2 s can only come from the gate.
  sim.jobs = until(1h, {{K, JobStatus::Printing}, {J, 0}}, {});
  auto p = printer(sim);
  auto gate = std::make_shared<PrintGate>();
  p.gate = gate;
  // Closes the gate from within a wait, once 2 s have passed, and then reports whether the watch's
  // scope was cancelled. The shared pointer is captured by value, so the hook keeps the gate
  // alive.
  p.sleep = [&sim, gate](ScopePtr scope, Duration d) -> asio::awaitable<bool> {
    sim.t += d;
    if (sim.elapsed() >= 2s) gate->Close();
    co_return !scope->IsCancelled();
  };
  asio::io_context ioc;
  auto r = zm::testing::RunCoro(ioc, p.Print("label"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrWatchStopped)) << r.error().Text();
  EXPECT_EQ(sim.elapsed(), 2s);
  EXPECT_TRUE(sim.cancelled.empty());
}

// A job an earlier run handed over: looked up, then watched like a new one.
TEST(SpoolerFollow, Cases) {
  struct Case {
    std::string name;
    std::function<Result<Jobs>(const Sim&)> jobs;
    std::optional<Error> openError, lookupError;
    std::string err;  // empty: printed
    // Such rows leave err empty and check only the kind of the error, not its text.
    bool unknown = false;  // the fate cannot be looked up now
  };
  // A job that is already missing at the lookup counts as printed, while a queue that cannot be
  // opened or asked leaves the fate unknown.
  const Case cases[] = {
      {"gone while no one watched", until(0s, {}, {}), {}, {}, ""},
      {"waits behind another, then prints",
       until(30s, {{K, JobStatus::Printing}, {J, 0}}, {{J, JobStatus::Printing | JobStatus::Printed}}), {}, {}, ""},
      {"deleted from the queue", until(300ms, {{J, JobStatus::Deleting}}, {}), {}, {},
       deletedBeforePrinting},
      {"printer out of labels", until(1h, {{J, JobStatus::PaperOut}}, {}), {}, {},
       "принтер «Этикетки» без этикеток" + withdrawn},
      {"scheduler not answering", until(0s, {}, {}), Error("система печати CUPS не отвечает"), {}, "", true},
      {"lookup fails", until(0s, {}, {}), {}, Error("Get-Job-Attributes: timed out"), "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sim sim;
    sim.jobs = c.jobs;
    sim.openError = c.openError;
    sim.lookupError = c.lookupError;
    auto p = printer(sim);
    asio::io_context ioc;
    auto r = zm::testing::RunCoro(ioc, p.Follow({"Этикетки", J}));
    if (c.err.empty() && !c.unknown) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      // Checked in both directions: a known failure, such as a deletion, must not be reported as
      // ErrNotFollowed.
      EXPECT_EQ(r.error().Is(ErrNotFollowed), c.unknown) << r.error().Text();
      if (!c.unknown) {
        EXPECT_EQ(r.error().Text(), c.err);
      }
    }
    // Following must only look; a submission here would print the label a second time.
    EXPECT_TRUE(sim.submitted.empty());
  }
}

}  // namespace
}  // namespace zm::printer
