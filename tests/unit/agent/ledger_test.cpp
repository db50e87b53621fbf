/*
 * Exercises the job ledger through its file: the tests put entries in or write the JSON by hand,
 * reopen the ledger over the same path, and compare what it reports with what is on disk. Book
 * supplies the path, a clock that moves when a test moves it, and the captured log lines. Since a
 * reopen builds a new Ledger, what it then reports has come from the file. The cases cover
 * bindings, the limits on count and age, damaged files and failed writes.
 */
#include <gtest/gtest.h>

#include "agent/ledger.hpp"
#include "core/json.hpp"
#include "support/temp_dir.hpp"

namespace zm::agent {
namespace {

using namespace std::chrono_literals;
using zm::testing::ReadAll;
using zm::testing::TempDir;
using zm::testing::WriteAll;

// The logger and the clock handed to Ledger hold this Book's address, so a Book must stay where it
// was built. logs is declared before logger and ledger so that it is destroyed after them.
struct Book {
  Book() { Reopen(); }
  void Reopen() { ledger = Ledger::Open(dir / "jobs-ledger.json", logger, [this] { return now; }); }
  // Binding stays empty, which is why tests using these entries pass {} to MarkRefused, Remove and
  // Find. age sets At back from the current now, so an entry put earlier can be rebuilt after the
  // clock has moved.
  LedgerEntry Entry(int64_t id, Duration age = 0s) {
    return {.ID = id, .PrinterKey = "tcp:10.0.0.5:9100", .Status = "done", .At = now - age};
  }
  size_t Logged(std::string_view start) const {
    return std::count_if(logs.begin(), logs.end(), [&](const std::string& l) { return l.starts_with(start); });
  }

  TempDir dir;
  // The same instant as the "at" values in the JSON texts below and the number in the .damaged-
  // file name; change them together.
  Time now = Time(std::chrono::seconds(1'765'800'000));
  std::vector<std::string> logs;
  LoggerPtr logger = std::make_shared<Logger>([this](std::string_view m) { logs.emplace_back(m); });
  std::shared_ptr<Ledger> ledger;
};

TEST(Ledger, OutlivesAReopenAndForgetsWhatWasDelivered) {
  Book b;
  LedgerEntry failed{.ID = 2, .PrinterKey = "spooler:TSC", .Status = "failed", .Message = "нет бумаги", .At = b.now};
  ASSERT_TRUE(b.ledger->Put(b.Entry(1)));
  ASSERT_TRUE(b.ledger->Put(failed));
  ASSERT_TRUE(b.ledger->Put(b.Entry(3)));
  // Refusing keeps the entry on file but takes it out of Undelivered, while removing drops it
  // altogether. Of 1, 2 and 3, Entries then gives 2 and 3, and Undelivered gives 2.
  ASSERT_TRUE(b.ledger->MarkRefused({}, 3));
  ASSERT_TRUE(b.ledger->Remove({}, 1));
  b.Reopen();
  LedgerEntry refused = b.Entry(3);
  refused.Refused = true;
  EXPECT_EQ(b.ledger->Entries(), (std::vector<LedgerEntry>{failed, refused}));
  EXPECT_EQ(b.ledger->Undelivered({}), std::vector<LedgerEntry>{failed});
  // Compared byte for byte, so the layout is pinned too: an empty message, a false refused and an
  // unset binding are left out.
  EXPECT_EQ(ReadAll(b.dir / "jobs-ledger.json"), R"({
  "jobs": [
    {
      "id": 2,
      "printerKey": "spooler:TSC",
      "status": "failed",
      "message": "нет бумаги",
      "at": "2025-12-15T12:00:00Z"
    },
    {
      "id": 3,
      "printerKey": "tcp:10.0.0.5:9100",
      "status": "done",
      "at": "2025-12-15T12:00:00Z",
      "refused": true
    }
  ]
})");
  EXPECT_FALSE(std::filesystem::exists(b.dir / "jobs-ledger.json.tmp"));
}

// A job under way is kept with its binding, copies and place in the queue;
// entries of a file that named no binding are given the one in force.
TEST(Ledger, KeepsJobsUnderWayAndTheBindingOfEach) {
  Book b;
  const Binding a{"https://api.a.test", "dev-1"}, other{"https://api.b.test", "dev-1"};
  WriteAll(b.dir / "jobs-ledger.json",
           R"({"jobs":[{"id":7,"printerKey":"spooler:TSC","status":"done","at":"2025-12-15T12:00:00Z"}]})");
  b.Reopen();
  // Entry 7 came from the file without a binding and takes a here, so the later Put of 7 under
  // other makes a second entry instead of replacing this one.
  ASSERT_TRUE(b.ledger->Adopt(a));
  // 4000000000 is above the signed 32-bit maximum of 2147483647, so a spool job number squeezed
  // into an int would show after the reopen.
  LedgerEntry spooled{.ID = 8, .Binding = other, .PrinterKey = "spooler:TSC", .Status = "spooled", .At = b.now,
                      .Name = "Этикетка", .Bytes = 12, .Copies = 3, .Printed = 1, .Queue = "TSC", .SpoolJob = 4000000000u};
  ASSERT_TRUE(b.ledger->Put(spooled));
  ASSERT_TRUE(b.ledger->Put({.ID = 7, .Binding = other, .PrinterKey = "spooler:TSC", .Status = "failed", .At = b.now}));
  b.Reopen();
  EXPECT_EQ(b.ledger->Spooled(), std::vector<LedgerEntry>{spooled});
  ASSERT_TRUE(b.ledger->Find(a, 7));
  EXPECT_EQ(b.ledger->Find(a, 7)->Status, "done");
  EXPECT_EQ(b.ledger->Find(other, 7)->Status, "failed");
  EXPECT_FALSE(b.ledger->Find(a, 8));
  EXPECT_EQ(b.ledger->Undelivered(other).size(), 1u);  // the job under way is no result
  ASSERT_TRUE(b.ledger->Remove(a, 7));
  EXPECT_TRUE(b.ledger->Find(other, 7));
}

TEST(Ledger, KeepsAThousandEntriesOfTheLastWeek) {
  Book b;
  json::Array full;
  for (int64_t id = 1; id <= 1000; ++id) full.push_back(ToJSON(b.Entry(id)));
  WriteAll(b.dir / "jobs-ledger.json", json::Write(json::Object{{"jobs", std::move(full)}}));
  b.Reopen();
  ASSERT_EQ(b.ledger->Entries().size(), 1000u);
  // One over the limit: 1001 goes in and 1 goes out. The entries share one At, so it is the first
  // in the list that gives way.
  ASSERT_TRUE(b.ledger->Put(b.Entry(1001)));
  auto all = b.ledger->Entries();
  ASSERT_EQ(all.size(), 1000u);
  EXPECT_EQ(all.front().ID, 2);
  // The space after the 1 keeps jobs such as 10 or 1001 from matching the prefix.
  EXPECT_EQ(b.Logged("итог задания 1 так и не доставлен серверу и забыт"), 1u);

}

TEST(Ledger, ForgetsEntriesOlderThanAWeekAtTheNextOpen) {
  Book b;
  ASSERT_TRUE(b.ledger->Put(b.Entry(1)));
  ASSERT_TRUE(b.ledger->Put(b.Entry(2)));
  ASSERT_TRUE(b.ledger->MarkRefused({}, 2));
  b.now += 24h;
  ASSERT_TRUE(b.ledger->Put(b.Entry(3)));
  // Entries 1 and 2 are now 7 days and 1 second old, just past the limit; 3 is 6 days and 1 second
  // old and stays.
  b.now += 6 * 24h + 1s;
  b.Reopen();
  EXPECT_EQ(b.ledger->Entries(), std::vector<LedgerEntry>{b.Entry(3, 6 * 24h + 1s)});
  EXPECT_EQ(b.logs, std::vector<std::string>{"итог задания 1 так и не доставлен серверу и забыт: журнал хранит не больше "
                                             "1000 заданий за 7 дней"});  // the refused one goes quietly
  b.Reopen();  // and the shorter list was written back
  // Had entry 1 still been in the file, this open would have forgotten it again and logged a
  // second line.
  EXPECT_EQ(b.logs.size(), 1u);
  EXPECT_EQ(b.ledger->Entries().size(), 1u);
}

// One bad entry spoils the whole file: an id of 0, an unknown status, an unreadable time or more
// copies printed than ordered (3 of 2) is treated like a text cut short.
TEST(Ledger, ADamagedFileIsSetAsideAndPrintingGoesOn) {
  const std::vector<std::string> damaged{
      R"({"jobs": [{"id": 1, "printerKey": "k", "sta)",  // cut short by a crash of an older writer
      "[]",
      R"({"jobs": [{"id": 0, "printerKey": "k", "status": "done", "at": "2025-12-15T12:00:00Z"}]})",
      R"({"jobs": [{"id": 1, "printerKey": "k", "status": "printed", "at": "2025-12-15T12:00:00Z"}]})",
      R"({"jobs": [{"id": 1, "printerKey": "k", "status": "done", "at": "вчера"}]})",
      R"({"jobs": [{"id": 1, "printerKey": "k", "status": "spooled", "copies": 1, "at": "2025-12-15T12:00:00Z"}]})",
      R"({"jobs": [{"id": 1, "printerKey": "k", "status": "stopped", "copies": 2, "printed": 3, "at": "2025-12-15T12:00:00Z"}]})",
  };
  for (const auto& text : damaged) {
    Book b;
    WriteAll(b.dir / "jobs-ledger.json", text);
    b.Reopen();
    EXPECT_TRUE(b.ledger->Entries().empty()) << text;
    auto aside = b.dir / "jobs-ledger.json.damaged-1765800000";
    EXPECT_EQ(ReadAll(aside), text);
    // One line in total also shows that the open in Book's constructor, which found no file,
    // logged nothing.
    ASSERT_EQ(b.logs.size(), 1u) << text;
    EXPECT_TRUE(b.logs[0].starts_with("журнал напечатанных заданий " + (b.dir / "jobs-ledger.json").string() +
                                      " повреждён ("))
        << b.logs[0];
    EXPECT_NE(b.logs[0].find("он отложен как " + aside.string()), std::string::npos) << b.logs[0];
    ASSERT_TRUE(b.ledger->Put(b.Entry(4)));
    b.Reopen();
    EXPECT_EQ(b.ledger->Entries(), std::vector<LedgerEntry>{b.Entry(4)}) << text;
  }
}

TEST(Ledger, AFailedWriteKeepsTheOldFileAndTheEntryInMemory) {
  Book b;
  ASSERT_TRUE(b.ledger->Put(b.Entry(1)));
  std::string before = ReadAll(b.dir / "jobs-ledger.json");
  // The copy beside the file cannot be made, as on a full disk.
  std::filesystem::create_directory(b.dir / "jobs-ledger.json.tmp");
  auto r = b.ledger->Put(b.Entry(2));
  ASSERT_FALSE(r);
  EXPECT_EQ(ReadAll(b.dir / "jobs-ledger.json"), before);
  // The failed Put still took effect in memory, so its error means "not saved", not "not
  // recorded".
  EXPECT_TRUE(b.ledger->Find({}, 2));
  ASSERT_EQ(b.logs.size(), 1u);
  EXPECT_EQ(b.logs[0], "журнал напечатанных заданий не записан, прежний файл оставлен: " + r.error().Text());
}

}  // namespace
}  // namespace zm::agent
