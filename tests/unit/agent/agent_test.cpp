/*
 * Checks the agent's loop against a Rig that stands in for the clock, the cabinet and the
 * printers. A test queues the cabinet's answers, starts the agent, then moves the clock or sends a
 * signal and reads the recorded polls, printer reports, job results and log lines. Advance lets
 * time pass, while Settle finishes the work that is due without moving the clock. Many expected
 * numbers follow from the 2 s poll interval and the 200 ms pause after a poll that brought jobs,
 * so changing either shifts them.
 */
#include <limits>

#include <gtest/gtest.h>

#include "core/strings.hpp"
#include "rig.hpp"

namespace zm::agent::testing {
namespace {

// Compared word for word with the agent's status and with what explain returns.
const char* kRefusedText = "Кабинет больше не принимает этот Мостин. Подключите его заново кодом из кабинета.";
const char* kUnreachableText =
    "Сервер кабинета не отвечает. Проверьте интернет на этом компьютере: Мостин подключится сам, когда связь вернётся.";

// pollSeconds 0 means that the server names no interval, so the configured one holds.
api::JobBatch Batch(std::vector<api::Job> jobs, int64_t pollSeconds = 0) { return {std::move(jobs), pollSeconds}; }

TEST(Agent, IdlesWhileNotLinkedAndStartsOnceLinked) {
  // The rig starts without a link here, so nothing may be polled and no printers listed until the
  // settings change.
  Rig rig(false);
  rig.Start();
  rig.clock.Advance(10s);
  EXPECT_TRUE(rig.api->pollTimes.empty());
  EXPECT_EQ(rig.printers->refreshes, 0);
  auto st = rig.agent->Status();
  EXPECT_FALSE(st.Connected);
  EXPECT_EQ(st.LastError, "");

  Time linkedAt = rig.clock.Now();
  rig.cfg->Update([](config::Data& d) {
    d.Server = "https://api.example.test";
    d.SecretToken = "secret";
  });
  rig.clock.Advance(2s);  // the idle check notices within 2 s
  ASSERT_EQ(rig.api->pollTimes.size(), 1u);
  EXPECT_LE(rig.api->pollTimes[0] - linkedAt, 2s);
  EXPECT_EQ(rig.api->limits[0], 5);
  // The first linked pass reports printers before it polls.
  ASSERT_EQ(rig.api->syncTimes.size(), 1u);
  EXPECT_TRUE(rig.agent->Status().Connected);
  // An empty printer list is sent and logged as well, hence the count 0.
  EXPECT_EQ(rig.Count("принтеры сообщены серверу: 0"), 1u);
}

TEST(Agent, BackoffDoublesToThirtySecondsAndOneSuccessResetsIt) {
  Rig rig;
  // Six failures, one success, one more failure; the polls after these get the rig's standing
  // answer.
  for (int i = 0; i < 6; ++i) rig.api->polls.push_back(Fail(Unreachable()));
  rig.api->polls.push_back(Batch({}));
  rig.api->polls.push_back(Fail(Unreachable()));
  rig.Start();
  EXPECT_EQ(rig.agent->Status().LastError, kUnreachableText);
  EXPECT_FALSE(rig.agent->Status().Connected);
  rig.clock.Advance(100s);
  // Doubling from 2 s would give 32 s at the fifth step and is cut to 30 s. The seventh gap
  // follows the success, and the eighth shows that the next failure starts from 2 s again.
  // Together they take 94 s, within the 100 s above.
  std::vector<Duration> want{2s, 4s, 8s, 16s, 30s, 30s, 2s, 2s};
  auto gaps = rig.api->PollGaps();
  ASSERT_GE(gaps.size(), want.size());
  EXPECT_EQ(std::vector<Duration>(gaps.begin(), gaps.begin() + want.size()), want);
  EXPECT_TRUE(rig.agent->Status().Connected);
  EXPECT_EQ(rig.agent->Status().LastError, "");
  // Each failed poll writes its line: six before the success and one after it.
  EXPECT_EQ(rig.Count("сервер: сервер недоступен: dial tcp 10.0.0.1:443: connection refused"), 7u);
}

TEST(Agent, PollIntervalFollowsTheServerOrTheConfiguration) {
  struct Case {
    int serverSeconds;
    std::vector<api::Job> jobs;
    Duration wantGap;
  };
  std::vector<Case> cases{
      {0, {}, 2s},                                                    // the configured 2 s
      {5, {}, 5s},                                                    // the server's 5 s
      {5, {MakeJob(1, "tcp:10.0.0.5:9100", "^XA^XZ")}, 200ms},        // jobs came: look again soon
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.printers->Add(LabelPrinter());
    rig.api->polls.push_back(Batch(c.jobs, c.serverSeconds));
    rig.Start();
    rig.clock.Advance(10s);
    // The gap read below needs two polls.
    ASSERT_GE(rig.api->pollTimes.size(), 2u);
    EXPECT_EQ(rig.api->PollGaps()[0], c.wantGap) << c.serverSeconds;
    // The status keeps the number the server named, 0 included, even where the jobs shortened the
    // actual wait.
    EXPECT_EQ(rig.agent->Status().PollSeconds, c.serverSeconds);
  }
}

TEST(Agent, JobsSignalPollsAtOnceAndSignalsDuringAPollMakeOneMore) {
  Rig rig;
  rig.Start();
  ASSERT_EQ(rig.api->pollTimes.size(), 1u);
  // Well short of the 2 s interval, so the second poll can come from nothing but the signal.
  rig.clock.Advance(500ms);
  rig.agent->JobsQueued();
  rig.clock.Settle();
  ASSERT_EQ(rig.api->pollTimes.size(), 2u);
  EXPECT_EQ(rig.api->pollTimes[1], rig.clock.Now());

  // Two signals while a poll is under way leave one pending signal.
  rig.api->onPoll = [&] {
    // Cleared first, so that the poll caused by these signals doesn't signal again without end.
    rig.api->onPoll = nullptr;
    rig.agent->JobsQueued();
    rig.agent->JobsQueued();
  };
  rig.agent->JobsQueued();
  rig.clock.Settle();
  // Two polls before, one for the signal above, and one for the two signals that came during it.
  EXPECT_EQ(rig.api->pollTimes.size(), 4u);
  // 1900 ms and then 100 ms make up the full 2 s interval, counted from the fourth poll.
  rig.clock.Advance(1900ms);
  EXPECT_EQ(rig.api->pollTimes.size(), 4u);
  rig.clock.Advance(100ms);
  EXPECT_EQ(rig.api->pollTimes.size(), 5u);
}

TEST(Agent, AnIntervalBeyondAnyClockWaitsForSignals) {
  Rig rig;
  // So many seconds overflow a clock's finer units. The agent must neither poll in a tight loop
  // nor fail, but wait for a signal, while the status shows the number as it came.
  rig.api->polls.push_back(Batch({}, std::numeric_limits<int64_t>::max()));
  rig.Start();
  rig.clock.Advance(24h);
  EXPECT_EQ(rig.api->pollTimes.size(), 1u);
  EXPECT_EQ(rig.agent->Status().PollSeconds, std::numeric_limits<int64_t>::max());
  rig.agent->JobsQueued();
  rig.clock.Settle();
  EXPECT_EQ(rig.api->pollTimes.size(), 2u);
}

TEST(Agent, AWakeIsServedWheneverItArrivesAfterAJobsSignal) {
  // The wake comes at each step of the agent's work on the jobs signal: while
  // its wait ends, while it polls, or once it waits again.
  for (int steps = 0; steps < 40; ++steps) {
    // A fresh rig for each step count, so that the wake meets the same work one handler later each
    // time.
    Rig rig;
    rig.Start();
    ASSERT_EQ(rig.api->syncTimes.size(), 1u);
    rig.clock.Advance(500ms);
    rig.agent->JobsQueued();
    // An io_context that ran out of work stays stopped, and poll_one would then run nothing until
    // restart.
    rig.ioc.restart();
    // poll_one runs at most one ready handler. Once none is left the further calls do nothing, so
    // the high counts put the wake after the agent has gone back to waiting.
    for (int i = 0; i < steps; ++i) rig.ioc.poll_one();
    rig.agent->Wake();
    rig.clock.Settle();
    // One report from the start and one from the wake: the wake is neither lost nor served twice.
    EXPECT_EQ(rig.api->syncTimes.size(), 2u) << steps;
    EXPECT_GE(rig.api->pollTimes.size(), 2u) << steps;
  }
}

TEST(Agent, PrintersAreReportedEveryMinuteAtOnceOnWakeAndSoonerAfterARefusal) {
  Rig rig;
  rig.printers->Add(LabelPrinter());
  rig.printers->profile.OffsetXMm = 1;  // 8 dots at 203 dpi
  // One refusal; the reports after it are accepted.
  rig.api->syncs.push_back(Fail(api::MakeAPIError({.Status = 422, .Message = "Неверный профиль"})));
  rig.Start();
  EXPECT_EQ(rig.agent->Status().SyncError, "Неверный профиль");
  EXPECT_EQ(rig.Count("принтеры: Неверный профиль"), 1u);
  // Printers are reported on the loop's passes, 2 s apart here. The pass at 30 s is not yet past
  // the limit, so the retry falls on the one at 32 s.
  rig.clock.Advance(33s);  // a refusal is retried on the first pass after 30 s
  ASSERT_EQ(rig.api->syncTimes.size(), 2u);
  EXPECT_GT(rig.api->syncTimes[1] - rig.api->syncTimes[0], 30s);
  EXPECT_LE(rig.api->syncTimes[1] - rig.api->syncTimes[0], 32s);
  EXPECT_EQ(rig.agent->Status().SyncError, "");
  EXPECT_EQ(rig.agent->Status().LastSyncAt, rig.api->syncTimes[1]);

  rig.clock.Advance(20s);
  // Wake reports at once although the last report is about 20 s old, and the minute is counted
  // anew from here.
  rig.agent->Wake();
  rig.clock.Settle();
  ASSERT_EQ(rig.api->syncTimes.size(), 3u);
  EXPECT_EQ(rig.api->syncTimes[2], rig.clock.Now());
  rig.clock.Advance(59s);
  EXPECT_EQ(rig.api->syncTimes.size(), 3u);
  // 59 s and 3 s make 62 s, enough for the first pass past the minute.
  rig.clock.Advance(3s);
  ASSERT_EQ(rig.api->syncTimes.size(), 4u);
  EXPECT_GT(rig.api->syncTimes[3] - rig.api->syncTimes[2], 60s);

  const auto& r = rig.api->synced[0].at(0);
  EXPECT_EQ(r.Key, "tcp:10.0.0.5:9100");
  EXPECT_EQ(r.Kind, "tcp");
  EXPECT_EQ(r.Port, "10.0.0.5:9100");
  EXPECT_EQ(r.Language, "tspl");
  EXPECT_EQ(r.DPI, 203);
  // 1 mm at 203 dpi is 203 / 25.4 = 7.99 dots, reported as 8.
  EXPECT_EQ(r.OffsetXDots, 8);
  EXPECT_EQ(r.OffsetYDots, 0);
  EXPECT_EQ(r.LabelWidthMm, 58);
}

// Someone sets the computer's clock: the agent's waits do not notice.
TEST(Agent, SettingTheWallClockMovesNoWait) {
  // One jump back and one forward: a wait measured on the wall clock would last an hour too long
  // in the first case and end at once in the second.
  for (Duration jump : {Duration(-1h), Duration(11min)}) {
    Rig rig;
    rig.printers->Add(LabelPrinter());
    // Three failures keep the result undelivered past the resend checked below.
    for (int i = 0; i < 3; ++i) rig.api->reportResults.push_back(Fail(Unreachable()));
    rig.api->polls.push_back(Batch({MakeJob(3, "tcp:10.0.0.5:9100", "label")}));
    rig.Start();
    ASSERT_EQ(rig.api->syncTimes.size(), 1u);
    ASSERT_EQ(rig.api->reports.size(), 1u);
    rig.clock.JumpWall(jump);
    rig.clock.Advance(999ms);
    EXPECT_EQ(rig.api->reports.size(), 1u) << jump.count();  // the first resend is a second after the failure
    rig.clock.Advance(1ms);
    EXPECT_EQ(rig.api->reports.size(), 2u) << jump.count();
    rig.clock.Advance(60s);
    EXPECT_EQ(rig.api->syncTimes.size(), 2u) << jump.count();  // printers again after a minute
    // The recorded times are wall-clock readings, so their difference contains the jump. The poll
    // that brought a job is followed by one after 200 ms and then one every 2 s: 0.2, 2.2 and so
    // on to 60.2 s, the first pass past the minute.
    EXPECT_EQ(rig.api->syncTimes[1] - rig.api->syncTimes[0], jump + 60s + 200ms) << jump.count();
  }
}

TEST(Agent, APrinterListFailureIsKeptAsASyncError) {
  Rig rig;
  rig.printers->refreshError = Error("cups: нет связи");
  // The listing fails before there is anything to send, so the cabinet gets no report at all.
  rig.Start();
  EXPECT_EQ(rig.agent->Status().SyncError, "принтеры системы печати: cups: нет связи");
  EXPECT_TRUE(rig.api->synced.empty());
  EXPECT_EQ(rig.api->pollTimes.size(), 1u);  // polling goes on
}

TEST(Agent, JobsArePrintedAndReported) {
  struct Case {
    std::string name;
    api::Job job;
    // The copy that fails, counted from 1; 0 for none.
    int failAt;
    std::string status, message;
    // Copies handed to the printer, the failing one included: with three copies and failAt 2 it is
    // 2, as the third is not tried.
    size_t prints;
  };
  const std::string key = "tcp:10.0.0.5:9100";
  api::Job noPayload = MakeJob(11, key, "");
  api::Job notBase64 = MakeJob(12, key, "x");
  // Text that doesn't decode is treated like an empty payload and gives the same message.
  notBase64.PayloadBase64 = "не base64!";
  std::vector<Case> cases{
      {"empty payload", noPayload, 0, "failed", "задание пришло без данных", 0},
      {"not Base64", notBase64, 0, "failed", "задание пришло без данных", 0},
      {"unsupported language", MakeJob(13, key, "x", 1, "epl"), 0, "failed",
       "язык принтера epl не поддерживается этой версией", 0},
      {"unknown printer", MakeJob(14, "spooler:Нет такого", "x"), 0, "failed",
       "принтер «spooler:Нет такого» не найден на этом компьютере", 0},
      {"no copies means one", MakeJob(15, key, "SIZE 58 mm", 0), 0, "done", "", 1},
      {"three copies", MakeJob(16, key, "SIZE 58 mm", 3), 0, "done", "", 3},
      {"second copy fails", MakeJob(17, key, "SIZE 58 mm", 3), 2, "failed", "принтер не отвечает", 2},
      {"no language named", MakeJob(18, key, "^XA^XZ", 1, ""), 0, "done", "", 1},
  };
  for (const auto& c : cases) {
    Rig rig;
    auto p = rig.printers->Add(LabelPrinter(key));
    p->failAt = c.failAt;
    rig.api->polls.push_back(Batch({c.job}));
    rig.Start();
    // Every case ends in exactly one report, also when nothing was printed.
    ASSERT_EQ(rig.api->reports.size(), 1u) << c.name;
    EXPECT_EQ(rig.api->reports[0].id, c.job.ID) << c.name;
    EXPECT_EQ(rig.api->reports[0].status, c.status) << c.name;
    EXPECT_EQ(rig.api->reports[0].message, c.message) << c.name;
    EXPECT_EQ(p->printed.size(), c.prints) << c.name;
    // Encoding the printed bytes again must give the payload: they reach the printer unchanged.
    for (const auto& data : p->printed) EXPECT_EQ(Base64Encode(data), c.job.PayloadBase64) << c.name;
    auto st = rig.agent->Status();
    EXPECT_EQ(st.Printed, c.status == "done" ? 1 : 0) << c.name;
    EXPECT_EQ(st.Failed, c.status == "done" ? 0 : 1) << c.name;
    ASSERT_TRUE(st.RecentJobs) << c.name;
    EXPECT_EQ(st.RecentJobs->at(0).Status, c.status) << c.name;
    EXPECT_EQ(st.RecentJobs->at(0).Message, c.message) << c.name;
    // The size in the log is that of the decoded bytes. The payload is decoded in the done branch
    // alone, since the one that isn't Base64 has no value to take a size from.
    std::string line = c.status == "done"
                           ? fmt::format("задание {} напечатано на {} ({})", c.job.ID, c.job.PrinterKey,
                                         ByteCount(static_cast<int64_t>(Base64Decode(c.job.PayloadBase64)->size())))
                           : fmt::format("задание {} не напечатано на {}: {}", c.job.ID, c.job.PrinterKey, c.message);
    EXPECT_EQ(rig.Count(line), 1u) << c.name << "\n" << fmt::format("{}", fmt::join(rig.logs, "\n"));
  }
}

TEST(Agent, JobsOfOnePollPrintInOrderAndAnUndeliveredResultIsLoggedOnce) {
  Rig rig;
  auto p = rig.printers->Add(LabelPrinter());
  // reportResult is the standing answer to reports, used when the queue reportResults has none, so
  // here the cabinet can't be reached for the whole test.
  rig.api->reportResult = Fail(Unreachable());
  rig.api->polls.push_back(Batch({MakeJob(1, "tcp:10.0.0.5:9100", "first"), MakeJob(2, "tcp:10.0.0.5:9100", "second")}));
  rig.Start();
  EXPECT_EQ(p->printed, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(rig.api->reports.size(), 2u);
  EXPECT_EQ(rig.Count("итог задания 1 не доставлен серверу: сервер недоступен: dial tcp 10.0.0.1:443: connection "
                      "refused; Мостин отправит его снова"),
            1u);
  rig.clock.Advance(10min);
  EXPECT_GT(rig.api->reports.size(), 2u);  // sent again, logged once
  EXPECT_EQ(std::count_if(rig.logs.begin(), rig.logs.end(),
                          [](const std::string& l) { return l.starts_with("итог задания 1 не доставлен"); }),
            1);
  // The resending repeats the results, not the prints.
  EXPECT_EQ(p->printed.size(), 2u);
}

// The ledger's purpose: a job whose result the cabinet never got is offered
// again, and must not come out of the printer a second time.
TEST(Agent, AnUndeliveredResultIsSentAgainAndItsJobIsNotPrintedTwice) {
  Rig rig;
  auto p = rig.printers->Add(LabelPrinter());
  const auto job = MakeJob(7, "tcp:10.0.0.5:9100", "label");
  // The first report and the four resends within the next 19 s use five of the eight failures,
  // which leaves three for the time after the job is offered again.
  for (int i = 0; i < 8; ++i) rig.api->reportResults.push_back(Fail(Unreachable()));
  rig.api->polls.push_back(Batch({job}));
  rig.Start();
  ASSERT_EQ(p->printed.size(), 1u);
  ASSERT_TRUE(rig.ledger->Find(rig.bound, 7));
  Time printedAt = rig.api->reports[0].at;

  // The resends fall 1, 3, 8 and 18 s after the first report, so 19 s take in four of them and
  // stop before the fifth.
  rig.clock.Advance(19s);  // resends after 1, 2, 5 and 10 s
  std::vector<Duration> gaps;
  for (size_t i = 1; i < rig.api->reports.size(); ++i) gaps.push_back(rig.api->reports[i].at - rig.api->reports[i - 1].at);
  EXPECT_EQ(gaps, (std::vector<Duration>{1s, 2s, 5s, 10s}));

  // The cabinet offers it again: the kept result goes back instead of a second print.
  rig.api->polls.push_back(Batch({job}));
  rig.agent->JobsQueued();
  rig.clock.Advance(1s);
  EXPECT_EQ(p->printed.size(), 1u);
  EXPECT_EQ(rig.Count("задание 7 уже напечатано здесь (done): повторно не печатается, итог отправлен снова"), 1u);
  // Answering from the ledger is no new print and isn't counted as one.
  EXPECT_EQ(rig.agent->Status().Printed, 1);

  rig.clock.Advance(10min);  // pauses stop growing at a minute; the rest of the failures pass
  // Delivery removes the entry; until then it is what keeps the job from being printed again.
  ASSERT_FALSE(rig.ledger->Find(rig.bound, 7)) << fmt::format("{}", fmt::join(rig.logs, "\n"));
  EXPECT_EQ(rig.Count("итог задания 7 доставлен серверу"), 1u);
  const auto& last = rig.api->reports.back();
  EXPECT_EQ(last.id, 7);
  EXPECT_EQ(last.status, "done");
  EXPECT_LE(last.at - printedAt, 10min);
  size_t sent = rig.api->reports.size();
  rig.clock.Advance(10min);
  EXPECT_EQ(rig.api->reports.size(), sent);  // delivered: nothing more to send
}

// Written before entries named their binding: it came from the one in force.
TEST(Agent, AKeptResultFromAnEarlierRunIsReportedNotPrinted) {
  Rig rig;
  auto p = rig.printers->Add(LabelPrinter());
  ASSERT_TRUE(rig.ledger->Put({.ID = 9, .PrinterKey = "tcp:10.0.0.5:9100", .Status = "failed",
                               .Message = "принтер не отвечает", .At = rig.clock.Now()}));
  rig.api->reportResult = Fail(Unreachable());  // the outage goes on at first
  rig.api->polls.push_back(Batch({MakeJob(9, "tcp:10.0.0.5:9100", "label")}));
  rig.Start();
  EXPECT_TRUE(p->printed.empty());
  // The kept result is both due for sending and offered as a job, yet it goes out once.
  ASSERT_EQ(rig.api->reports.size(), 1u);
  EXPECT_EQ(rig.api->reports[0].status, "failed");
  EXPECT_EQ(rig.api->reports[0].message, "принтер не отвечает");
  rig.api->reportResult = Ok();
  // Longer than the 1 s pause before the first resend. Delivery then removes the entry.
  rig.clock.Advance(2s);
  EXPECT_FALSE(rig.ledger->Find(rig.bound, 9));
}

// Only a refusal stops the resending: a redirect or a busy server delivered nothing.
TEST(Agent, AResultAnsweredWithoutARefusalIsSentAgain) {
  for (int status : {302, 429, 503}) {
    Rig rig;
    auto p = rig.printers->Add(LabelPrinter());
    // The first report alone gets this answer, so the resend succeeds.
    rig.api->reportResults.push_back(Fail(api::MakeAPIError({.Status = status})));
    const auto job = MakeJob(5, "tcp:10.0.0.5:9100", "label");
    rig.api->polls.push_back(Batch({job}));
    rig.Start();
    ASSERT_TRUE(rig.ledger->Find(rig.bound, 5)) << status;
    EXPECT_FALSE(rig.ledger->Find(rig.bound, 5)->Refused) << status;
    // Covers the first resend, due a second after the failure.
    rig.clock.Advance(2s);
    EXPECT_EQ(rig.api->reports.size(), 2u) << status;
    EXPECT_FALSE(rig.ledger->Find(rig.bound, 5)) << status;
    EXPECT_EQ(p->printed.size(), 1u) << status;
  }
}

TEST(Agent, AResultTheCabinetRefusesIsNotSentAgainAndTheJobStaysPrinted) {
  Rig rig;
  auto p = rig.printers->Add(LabelPrinter());
  api::APIError notFound{.Status = 404, .Code = "job_not_found", .Message = "Задание не найдено"};
  rig.api->reportResult = Fail(api::MakeAPIError(notFound));
  const auto job = MakeJob(5, "tcp:10.0.0.5:9100", "label");
  rig.api->polls.push_back(Batch({job}));
  rig.Start();
  rig.clock.Advance(5min);
  // One report in five minutes: a refused result is not resent.
  EXPECT_EQ(rig.api->reports.size(), 1u);
  // The entry outlives the refusal, marked Refused, because it must still stop the job when the
  // cabinet offers it again below.
  ASSERT_TRUE(rig.ledger->Find(rig.bound, 5));
  EXPECT_TRUE(rig.ledger->Find(rig.bound, 5)->Refused);
  rig.api->polls.push_back(Batch({job}));
  rig.agent->JobsQueued();
  rig.clock.Advance(1s);
  EXPECT_EQ(p->printed.size(), 1u);
}

// Quitting while a copy waits its turn in a queue: the copy is on record as
// the spooler's, and nothing more starts.
TEST(Agent, QuittingLeavesTheQueuedCopyOnRecordAndStartsNoMorePrints) {
  Rig rig;
  auto p = rig.printers->Add(LabelPrinter());
  p->queue = "TSC";
  // The second copy stays in the queue until release is signalled.
  p->holdAt = 2;
  rig.api->polls.push_back(Batch({MakeJob(4, "tcp:10.0.0.5:9100", "label", 3), MakeJob(5, "tcp:10.0.0.5:9100", "next")}));
  rig.Start();
  ASSERT_EQ(p->printed.size(), 2u);
  auto kept = rig.ledger->Find(rig.bound, 4);
  ASSERT_TRUE(kept);
  // The record is written while the copy is still waiting, so that a program that ends right now
  // leaves word of it. Printed counts the finished first copy, and SpoolJob names the one in the
  // queue.
  EXPECT_EQ(kept->Status, "spooled");
  EXPECT_EQ(kept->Printed, 1);
  EXPECT_EQ(kept->Copies, 3);
  EXPECT_EQ(kept->Queue, "TSC");
  EXPECT_EQ(kept->SpoolJob, 102u);

  // The order matters: the scope is cancelled before the copy finishes, so the agent learns of the
  // print when it may start nothing more.
  rig.scope->Cancel();  // «Выход»
  p->release.Signal();  // the copy printed before the program ended
  rig.clock.Settle();
  EXPECT_EQ(p->printed.size(), 2u);
  kept = rig.ledger->Find(rig.bound, 4);
  ASSERT_TRUE(kept);
  // The second copy is counted, the third is left undone, and a job finished in part has no result
  // to report.
  EXPECT_EQ(kept->Status, "stopped");
  EXPECT_EQ(kept->Printed, 2);
  EXPECT_TRUE(rig.api->reports.empty());
  // The second job was not begun, so it leaves no entry that would block it later.
  EXPECT_FALSE(rig.ledger->Find(rig.bound, 5));
}

// What the next start makes of a copy an earlier run left in a queue: it is
// looked up, never printed again, and its end reported.
TEST(Agent, ACopyLeftInAQueueIsFollowedAfterARestart) {
  struct Case {
    std::string name;
    int copies, printed;
    std::vector<Result<void>> follows;  // none left: not found now
    size_t looks;                       // in the first 31 s: again after 30 s while unknown
    std::string report, message;        // "" for none
    int reprinted;                      // copies printed when the cabinet offers the job again
  };
  const Error withdrawn("принтер «TSC» без этикеток: задание снято с очереди печати");
  // In the three-copy case one copy was done and the look confirms the second, so one is left to
  // print and there is no result yet. In the last case the copy's fate stays unknown: it is
  // neither reported nor printed again, since it may have come out already.
  std::vector<Case> cases{
      {"printed", 1, 0, {Ok()}, 1, "done", "", 0},
      {"withdrawn", 1, 0, {Fail(withdrawn)}, 1, "failed", withdrawn.Text(), 0},
      {"queue not answering at first", 1, 0, {Fail(printer::ErrNotFollowed), Ok()}, 2, "done", "", 0},
      {"second of three copies", 3, 1, {Ok()}, 1, "", "", 1},
      {"never found", 1, 0, {}, 2, "", "", 0},
  };
  for (const auto& c : cases) {
    Rig rig;
    auto p = rig.printers->Add(LabelPrinter());
    for (const auto& f : c.follows) p->follows.push_back(f);
    rig.api->reportResult = Fail(Unreachable());  // the result stays kept when the job is offered again
    ASSERT_TRUE(rig.ledger->Put({.ID = 6, .Binding = rig.bound, .PrinterKey = "tcp:10.0.0.5:9100", .Status = "spooled",
                                 .At = rig.clock.Now(), .Name = "Этикетка", .Bytes = 5, .Copies = c.copies,
                                 .Printed = c.printed, .Queue = "TSC", .SpoolJob = 41}));
    rig.Start();
    rig.clock.Advance(31s);
    // Each look must ask for spool job 41. The parentheses make a list of c.looks such entries;
    // braces would make a list of two numbers.
    EXPECT_EQ(p->followed, std::vector<uint32_t>(c.looks, 41)) << c.name;
    if (c.report.empty()) {
      EXPECT_TRUE(rig.api->reports.empty()) << c.name;
    } else {
      ASSERT_FALSE(rig.api->reports.empty()) << c.name;
      EXPECT_EQ(rig.api->reports[0].status, c.report) << c.name;
      EXPECT_EQ(rig.api->reports[0].message, c.message) << c.name;
    }
    // The same job comes again. Jobs with a kept result or an unknown end print nothing, and the
    // one finished in part prints its missing copies.
    rig.api->polls.push_back(Batch({MakeJob(6, "tcp:10.0.0.5:9100", "label", c.copies)}));
    rig.agent->JobsQueued();
    rig.clock.Advance(1s);
    EXPECT_EQ(p->printed.size(), static_cast<size_t>(c.reprinted)) << c.name;
  }
}

// After a new link, another cabinet's kept results are neither matched nor sent.
TEST(Agent, EntriesOfAnotherBindingAreNeitherMatchedNorSent) {
  Rig rig;
  auto p = rig.printers->Add(LabelPrinter());
  // Another server with the same job number below: an entry is matched by its binding together
  // with the number.
  const Binding other{"https://api.other.test", "dev-1"};
  ASSERT_TRUE(rig.ledger->Put({.ID = 1000, .Binding = other, .PrinterKey = "tcp:10.0.0.5:9100", .Status = "failed",
                               .Message = "из другого кабинета", .At = rig.clock.Now()}));
  rig.api->polls.push_back(Batch({MakeJob(1000, "tcp:10.0.0.5:9100", "label")}));
  rig.Start();
  rig.clock.Advance(5min);
  // Printed in spite of the entry with the same number, which belongs to the other cabinet and
  // stays in the ledger.
  EXPECT_EQ(p->printed, std::vector<std::string>{"label"});
  ASSERT_EQ(rig.api->reports.size(), 1u);
  EXPECT_EQ(rig.api->reports[0].status, "done");
  EXPECT_TRUE(rig.ledger->Find(other, 1000));

  // Linked back to it, its result goes there.
  rig.cfg->Update([&](config::Data& d) { d.Server = other.Server + "/"; });
  // Longer than a minute, the longest pause between resends.
  rig.clock.Advance(61s);
  ASSERT_EQ(rig.api->reports.size(), 2u);
  EXPECT_EQ(rig.api->reports[1].message, "из другого кабинета");
  EXPECT_FALSE(rig.ledger->Find(other, 1000));
}

TEST(Agent, RevokedBindingCallsTheHandlerOnceAndThenIdles) {
  Rig rig;
  int calls = 0;
  api::RevokedError got;
  rig.agent->SetRevoked([&](const api::RevokedError& e) {
    ++calls;
    got = e;
    // Unlinks while the agent is still handling the refused poll, so it must find itself without a
    // link on its next pass.
    rig.Unlink();
  });
  rig.api->polls.push_back(Fail(api::MakeRevokedError({"ООО «Ромашка»", "2024-05-01T10:00:00Z"})));
  rig.Start();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(got.CompanyName, "ООО «Ромашка»");
  EXPECT_EQ(got.At, "2024-05-01T10:00:00Z");
  // The refusal is shown right after the poll; the idle pass clears it, as the last check of this
  // test expects.
  EXPECT_EQ(rig.agent->Status().LastError, kRefusedText);
  rig.clock.Advance(60s);
  EXPECT_EQ(rig.api->pollTimes.size(), 1u);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(rig.agent->Status().Connected);
  EXPECT_EQ(rig.agent->Status().LastError, "");  // idle: not linked, nothing wrong
}

TEST(Agent, RecentJobsKeepTheNewestFiftyAndCountEveryPath) {
  Rig rig;
  // The agent isn't started: local prints are recorded without its loop.
  for (int i = 1; i <= 50; ++i) rig.agent->RecordLocal("spooler:A", fmt::format("job {}", i), i, std::nullopt);
  rig.agent->RecordLocal("spooler:A", "job 51", 51, Error("нет бумаги"));
  auto st = rig.agent->Status();
  ASSERT_EQ(st.RecentJobs->size(), 50u);
  EXPECT_EQ(st.RecentJobs->front().Name, "job 51");
  EXPECT_EQ(st.RecentJobs->front().Status, "failed");
  EXPECT_EQ(st.RecentJobs->front().Message, "нет бумаги");
  EXPECT_EQ(st.RecentJobs->front().ID, 0);
  // The newest comes first and the list holds 50, so of 51 records "job 1" has dropped out.
  EXPECT_EQ(st.RecentJobs->back().Name, "job 2");
  // The counters take in all 51 records, also the one no longer listed. Local prints have the
  // number 0, write no log line and are not reported to the cabinet.
  EXPECT_EQ(st.Printed, 50);
  EXPECT_EQ(st.Failed, 1);
  EXPECT_TRUE(rig.logs.empty());
  EXPECT_TRUE(rig.api->reports.empty());
}

TEST(Agent, StatusJSONKeepsFieldOrderAndOmitsEmptyTexts) {
  Status fresh;
  // The two error texts are left out when empty, while a job list that was never set is written as
  // null and unset times as the year 1.
  EXPECT_EQ(json::Write(ToJSON(fresh)),
            R"({"connected":false,"lastPollAt":"0001-01-01T00:00:00Z","lastSyncAt":"0001-01-01T00:00:00Z",)"
            R"("printed":0,"failed":0,"recentJobs":null,"pollSeconds":0,"channel":false})");
  Status s;
  s.LastError = "нет связи";
  s.SyncError = "отказ";
  s.RecentJobs = std::vector<JobRecord>{{.ID = 7, .PrinterKey = "tcp:h:9100", .Name = "a<b", .Bytes = 3, .Status = "done",
                                         .At = ZeroTime}};
  auto text = json::Write(ToJSON(s));
  EXPECT_NE(text.find(R"("lastError":"нет связи","syncError":"отказ","printed")"), std::string::npos) << text;
  // "<" is written as an escape, Cyrillic letters as they are, and a record without a message has
  // no such field.
  EXPECT_NE(text.find(R"("recentJobs":[{"id":7,"printerKey":"tcp:h:9100","name":"a\u003cb","bytes":3,"status":"done","at":"0001-01-01T00:00:00Z"}])"),
            std::string::npos)
      << text;
}

TEST(Agent, ExplainAndSyncRefusal) {
  struct Case {
    Error err;
    std::string explained, refusal;
  };
  auto apiErr = [](int status, std::string msg) { return api::MakeAPIError({.Status = status, .Message = std::move(msg)}); };
  // explain gives the text for the user, syncRefusal the cabinet's objection to the printer
  // report. The latter is empty where the link or the connection is at fault, even for a 503 that
  // carries a message. An unauthorized error must be recognised inside a longer one too, and an
  // answer without a message falls back to its status number.
  std::vector<Case> cases{
      {api::ErrUnauthorized, kRefusedText, ""},
      {Errorf("{}: устройство удалено из кабинета", api::ErrUnauthorized), kRefusedText, ""},
      {api::MakeRevokedError({"A", "B"}), kRefusedText, ""},
      {Unreachable(), kUnreachableText, ""},
      {apiErr(503, "сервер ответил 503"), "Сервер кабинета временно недоступен. Мостин подключится сам, когда он заработает.", ""},
      {Error("неожиданный ответ сервера: неверный JSON"),
       "Сервер кабинета ответил непонятно. Если это повторяется, отправьте журнал в поддержку.",
       "неожиданный ответ сервера: неверный JSON"},
      {apiErr(400, "Неверный ключ принтера"), "Неверный ключ принтера", "Неверный ключ принтера"},
      {api::MakeAPIError({.Status = 404}), "сервер ответил 404", "сервер ответил 404"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(explain(c.err), c.explained) << c.err.Text();
    EXPECT_EQ(syncRefusal(c.err), c.refusal) << c.err.Text();
  }
}

}  // namespace
}  // namespace zm::agent::testing
