// The Windows spooler as the printer module sees it, with a simulated
// winspool in place of the system's: queue lists, RAW documents, and the job
// sequences a real Windows spooler gives, watched on a simulated clock.
#include <windows.h>
#include <winspool.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/texts.hpp"
#include "platform/windows/wide.hpp"
#include "platform/windows/winspool.hpp"
#include "printer/spooler_enumerator.hpp"
#include "printer/spooler_printer.hpp"
#include "support/coro.hpp"
#include "support/label_bytes.hpp"

namespace zm::printer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::windows_impl::kDocName;
using platform::windows_impl::Narrow;
using platform::windows_impl::Widen;
using platform::windows_impl::WinspoolCalls;

// startDoc hands out this id, and the expected call strings "SetJob 7 5" spell it out, so a new
// value has to be changed there too.
constexpr DWORD J = 7;  // the job under watch
constexpr DWORD K = 8;  // someone else's job on the same queue

// The document name defaults to the one the module prints under. A row with another name stands
// for an id that has passed to some other program's document.
struct FakeJob {
  DWORD id;
  DWORD status;
  std::wstring doc = kDocName;
};
using FakeJobs = std::vector<FakeJob>;

struct FakeQueue {
  std::wstring name, driver, port;
};

// What the simulated spooler answers, over simulated time, and what it was asked.
struct Fake {
  MonoTime start = MonoTime(std::chrono::hours(480000));
  // Takes its value from start, which therefore has to be declared first.
  MonoTime t = start;
  Duration elapsed() const { return t - start; }

  // Each listing takes the next list; the last one stays.
  std::vector<std::vector<FakeQueue>> printerLists = {{{L"Этикетки", L"TSC TE200", L"USB001"}}};
  DWORD printersError = 0;  // every listing fails so
  // Lets the size query succeed and fails only the call that brings a buffer, so the second half
  // of the two-call exchange can be tested separately.
  bool printersErrorWithBuffer = false;
  // Port name first, description second.
  std::vector<std::pair<std::wstring, std::wstring>> ports;
  std::function<FakeJobs(const Fake&)> jobs = [](const Fake&) { return FakeJobs{}; };
  // The pair is the printer's Status and Attributes, in that order; both zero stands for no fault.
  std::function<std::pair<DWORD, DWORD>(const Fake&)> state = [](const Fake&) { return std::pair<DWORD, DWORD>{}; };
  bool noJobList = false;     // as Wine: EnumJobs, and GetJob of a gone job, fail without a reason
  DWORD getJobError = 0;      // GetJob fails so
  bool noPrinterData = false; // GetPrinter asks for no buffer
  // Zero means the call succeeds; any other value is what GetLastError reports after the failure.
  DWORD startDocError = 0, startPageError = 0, endDocError = 0, setJobError = 0;
  DWORD writeMax = 1 << 30;  // the most one WritePrinter takes
  // Counted from zero over all WritePrinter calls. No call has index -1, so by default neither
  // happens.
  int writeFailsAt = -1, writeZeroAt = -1;
  DWORD writeError = ERROR_NOT_ENOUGH_MEMORY;

  // EnumJobs, GetJob, GetPrinter and OpenPrinter add nothing here, so the expected sequences do
  // not depend on how often the watch polls. Opened names are kept in opened.
  std::vector<std::string> calls;
  std::string data;
  std::wstring docName, datatype;
  bool outputFile = false;
  std::vector<std::wstring> opened;
  std::vector<DWORD> cancelled;
  // listings picks the queue list for the next call and grows only when EnumPrinters gets past its
  // forced error.
  int listings = 0, writes = 0;
};

// The winspool signatures have no room for a context pointer, so the fake functions reach the
// current test's state through this global. The fixture sets it before a test and clears it after.
Fake* fake = nullptr;

// Lays records out as the spooler does: the records first, their texts after.
template <class T, class Item, class Set>
BOOL pack(const std::vector<Item>& items, Set set, BYTE* buf, DWORD size, DWORD* needed, DWORD* count) {
  // A first pass runs set on a scratch record with a put that only adds up sizes; a second pass,
  // further down, writes. The texts "А", "TSC" and "USB001" need (2 + 4 + 7) * 2 = 26 bytes beyond
  // the record itself.
  size_t total = items.size() * sizeof(T);
  T scratch{};
  for (const auto& it : items)
    set(scratch, it, [&](const std::wstring& s) -> wchar_t* {
      // One more character for the closing zero, then characters to bytes.
      total += (s.size() + 1) * sizeof(wchar_t);
      return nullptr;
    });
  *needed = static_cast<DWORD>(total);
  // GetJob and GetPrinter return a single record and pass no counter.
  if (count) *count = 0;
  // An empty list succeeds at once with zero bytes needed, even when the caller passed no buffer.
  if (items.empty()) return TRUE;
  // The usual winspool exchange: a call with too little room fails with ERROR_INSUFFICIENT_BUFFER
  // and the size in needed, and the caller tries again with a buffer that large.
  if (size < total) {
    ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // Texts start right behind the last record. The records point into the same buffer, so they are
  // valid only as long as it is.
  BYTE* strings = buf + items.size() * sizeof(T);
  T* records = reinterpret_cast<T*>(buf);
  for (size_t i = 0; i < items.size(); ++i) {
    // Clears whatever the caller's buffer held, so fields that set does not fill are zero or null.
    records[i] = T{};
    set(records[i], items[i], [&](const std::wstring& s) {
      auto* p = reinterpret_cast<wchar_t*>(strings);
      std::memcpy(p, s.c_str(), (s.size() + 1) * sizeof(wchar_t));
      // Moves past the text just written, so the next one cannot overwrite it.
      strings += (s.size() + 1) * sizeof(wchar_t);
      return p;
    });
  }
  if (count) *count = static_cast<DWORD>(items.size());
  return TRUE;
}

const std::vector<FakeQueue>& currentQueues() {
  // Stays on the last list once the calls outnumber the lists. There must be at least one, even if
  // it is empty, because size() - 1 would wrap around on none.
  return fake->printerLists[std::min<size_t>(fake->listings, fake->printerLists.size() - 1)];
}

BOOL WINAPI enumPrinters(DWORD flags, LPWSTR name, DWORD level, LPBYTE buf, DWORD size, LPDWORD needed,
                         LPDWORD count) {
  fake->calls.push_back(fmt::format("EnumPrinters {} {} {}", flags, name ? "server" : "local", level));
  // With printersErrorWithBuffer set, a call without a buffer passes and one with a buffer fails;
  // otherwise both fail.
  if (fake->printersError && (buf || !fake->printersErrorWithBuffer)) {
    *needed = 0;
    ::SetLastError(fake->printersError);
    return FALSE;
  }
  auto set = [](PRINTER_INFO_2W& r, const FakeQueue& q, auto put) {
    r.pPrinterName = put(q.name);
    r.pDriverName = put(q.driver);
    r.pPortName = put(q.port);
  };
  BOOL ok = pack<PRINTER_INFO_2W>(currentQueues(), set, buf, size, needed, count);
  // Counted after the answer is laid out, so the size query and the fill that follows can see
  // different lists. The case of a queue added between the two calls rests on this.
  ++fake->listings;
  return ok;
}

BOOL WINAPI enumPorts(LPWSTR, DWORD level, LPBYTE buf, DWORD size, LPDWORD needed, LPDWORD count) {
  fake->calls.push_back(fmt::format("EnumPorts {}", level));
  auto set = [](PORT_INFO_2W& r, const std::pair<std::wstring, std::wstring>& p, auto put) {
    r.pPortName = put(p.first);
    r.pDescription = put(p.second);
  };
  return pack<PORT_INFO_2W>(fake->ports, set, buf, size, needed, count);
}

BOOL WINAPI openPrinter(LPWSTR name, LPHANDLE handle, LPPRINTER_DEFAULTSW defaults) {
  // Recorded before the name is checked, so refused names are listed as well.
  fake->opened.push_back(name);
  const auto& queues = currentQueues();
  // Accepts just an exact match with a listed queue, and refuses a caller that passes printer
  // defaults.
  if (defaults || std::none_of(queues.begin(), queues.end(), [&](const FakeQueue& q) { return q.name == name; })) {
    ::SetLastError(ERROR_INVALID_PRINTER_NAME);
    return FALSE;
  }
  *handle = reinterpret_cast<HANDLE>(0x5150);
  return TRUE;
}

BOOL WINAPI closePrinter(HANDLE) {
  fake->calls.push_back("Close");
  return TRUE;
}

// Returns TRUE for error 0 and FALSE for anything else, with the last error set to match. The fake
// functions can therefore return its result directly as their own success value.
BOOL fails(DWORD error) {
  ::SetLastError(error);
  return error == 0;
}

DWORD WINAPI startDoc(HANDLE, DWORD level, LPBYTE info) {
  fake->calls.push_back("StartDoc");
  auto* doc = reinterpret_cast<DOC_INFO_1W*>(info);
  // The record is a DOC_INFO_1W at level 1 only, so its fields are not read for another level.
  // Zero is StartDocPrinter's failure value.
  if (level != 1) return 0;
  // Copies the texts, as the pointers belong to the caller and need not outlive the call. Name and
  // datatype must not be null here.
  fake->docName = doc->pDocName;
  fake->outputFile = doc->pOutputFile != nullptr;
  fake->datatype = doc->pDatatype;
  // StartDocPrinter returns the job's id rather than a BOOL, hence J on success.
  return fails(fake->startDocError) ? J : 0;
}

BOOL WINAPI startPage(HANDLE) {
  fake->calls.push_back("StartPage");
  return fails(fake->startPageError);
}

BOOL WINAPI writePrinter(HANDLE, LPVOID buf, DWORD n, LPDWORD written) {
  // Logs the number of bytes offered, not the number taken, which makes a retry after a partial
  // write visible.
  fake->calls.push_back(fmt::format("Write {}", n));
  const int at = fake->writes++;
  *written = 0;
  if (at == fake->writeFailsAt) return fails(fake->writeError);
  // Success with nothing written. A caller that simply loops until all bytes are gone would never
  // finish on such answers.
  if (at == fake->writeZeroAt) return TRUE;
  *written = std::min(n, fake->writeMax);
  // Keeps only the accepted bytes, so a piece that is skipped or sent twice shows up as a
  // difference in data.
  fake->data.append(static_cast<const char*>(buf), *written);
  return TRUE;
}

BOOL WINAPI endPage(HANDLE) {
  fake->calls.push_back("EndPage");
  return TRUE;
}

BOOL WINAPI endDoc(HANDLE) {
  fake->calls.push_back("EndDoc");
  return fails(fake->endDocError);
}

// A generic lambda rather than a function, so that pack can call it with both its measuring and
// its writing put. EnumJobs and GetJob share it and describe a job alike.
auto setJobRecord = [](JOB_INFO_1W& r, const FakeJob& j, auto put) {
  r.JobId = j.id;
  r.Status = j.status;
  r.pDocument = put(j.doc);
  r.pDatatype = put(L"RAW");
};

BOOL WINAPI enumJobs(HANDLE, DWORD first, DWORD n, DWORD level, LPBYTE buf, DWORD size, LPDWORD needed,
                     LPDWORD count) {
  // Sets no error code, so the caller finds whatever the last error happened to be.
  if (fake->noJobList) return FALSE;
  // Pins the request to the whole list from the first position at level 1; other arguments fail,
  // so a changed call shows up in the tests.
  if (first != 0 || n != 65535 || level != 1) return fails(ERROR_INVALID_LEVEL);
  return pack<JOB_INFO_1W>(fake->jobs(*fake), setJobRecord, buf, size, needed, count);
}

BOOL WINAPI getJob(HANDLE, DWORD id, DWORD level, LPBYTE buf, DWORD size, LPDWORD needed) {
  // Comes before the script is asked, so a forced error hides whether the job still exists.
  if (fake->getJobError) return fails(fake->getJobError);
  FakeJobs found;
  for (const auto& j : fake->jobs(*fake))
    if (j.id == id) found.push_back(j);
  // A missing job normally gives ERROR_INVALID_PARAMETER, which tells "gone" from a failed lookup.
  // In the Wine mode the call fails without setting a reason.
  if (found.empty()) return fake->noJobList ? FALSE : fails(ERROR_INVALID_PARAMETER);
  if (level != 1) return fails(ERROR_INVALID_LEVEL);
  return pack<JOB_INFO_1W>(found, setJobRecord, buf, size, needed, nullptr);
}

BOOL WINAPI getPrinter(HANDLE, DWORD level, LPBYTE buf, DWORD size, LPDWORD needed) {
  // Zero bytes needed tells the caller that there is nothing to fetch, so it has no size to retry
  // with.
  if (fake->noPrinterData || level != 2) {
    *needed = 0;
    return fails(ERROR_INVALID_LEVEL);
  }
  auto [status, attributes] = fake->state(*fake);
  auto set = [&](PRINTER_INFO_2W& r, const std::wstring& name, auto put) {
    r.pPrinterName = put(name);
    r.Status = status;
    r.Attributes = attributes;
  };
  return pack<PRINTER_INFO_2W>(std::vector<std::wstring>{L"Этикетки"}, set, buf, size, needed, nullptr);
}

BOOL WINAPI setJob(HANDLE, DWORD id, DWORD level, LPBYTE data, DWORD command) {
  // The command is logged as a number: 5 is JOB_CONTROL_DELETE, which explains the "SetJob 7 5" in
  // the expected calls.
  fake->calls.push_back(fmt::format("SetJob {} {}", id, command));
  // Noted before the checks below, so a refused deletion counts as an attempt.
  fake->cancelled.push_back(id);
  // A bare command takes level 0 and no job record; anything else would also change the job's
  // settings.
  if (level != 0 || data) return fails(ERROR_INVALID_LEVEL);
  return fails(fake->setJobError);
}

// Filled by position. Several entries have the same signature, such as closePrinter, startPage,
// endPage and endDoc, so swapping two of them would still compile and only show up as wrong calls.
constexpr WinspoolCalls kFakeCalls{enumPrinters, enumPorts, openPrinter, closePrinter, startDoc, startPage,
                                   writePrinter, endPage,   endDoc,      enumJobs,     getJob,   getPrinter,
                                   setJob};

// Puts the real winspool wrapper on top of the fake calls, so a test runs from the printer down to
// the single API call. googletest makes a new fixture for each test, which gives each a fresh
// Fake.
class WinspoolTest : public ::testing::Test {
 protected:
  void SetUp() override { fake = &f; }
  void TearDown() override { fake = nullptr; }

  std::shared_ptr<platform::Spooler> spooler = platform::windows_impl::NewWinspool(kFakeCalls);

  // The opener keeps its own share of the spooler, but the clock hooks use this, so a printer must
  // not outlive the fixture.
  SpoolerPrinter printer(std::string name = "Этикетки", bool isLabel = true) {
    Info info{.Key = "spooler:" + name, .Name = name, .Kind = "spooler", .IsLabel = isLabel};
    SpoolerPrinter p(info, [s = spooler](const std::string& n) { return s->Open(n); });
    p.now = [this] { return f.t; };
    p.sleep = [this](ScopePtr, Duration d) -> asio::awaitable<bool> {
      // Time moves only here, which makes the end times in the tables exact.
      f.t += d;
      co_return true;
    };
    return p;
  }
  Result<void> print(std::string data = "^XA^FDx^FS^XZ", bool isLabel = true) {
    auto p = printer("Этикетки", isLabel);
    asio::io_context ioc;
    return zm::testing::RunCoro(ioc, p.Print(std::move(data)));
  }

  // Tests reset it by assigning Fake{}. The object stays in place, so the global pointer remains
  // valid.
  Fake f;
};


TEST_F(WinspoolTest, QueuesAreDescribed) {
  // 196 letters and the four characters of " 200" make a name of 200 characters, which has to come
  // back uncut.
  const std::wstring longName = std::wstring(196, L'Э') + L" 200";
  // The fourth queue has no name and is left out of the result, so the long name ends up at index
  // 3 of four.
  f.printerLists = {{
      {L"  ZDesigner GK420d ", L"ZDesigner GK420d", L"USB001"},
      {L"MERTECH Склад", L"MERTECH TLP100", L"USB002"},
      {L"\\\\сервер\\Этикетки \"цех\"", L"TSC TE300", L"IP_10.0.0.5"},
      {L"", L"Broken", L"LPT1:"},
      {longName, L"Generic / Text Only", L"FILE:"},
  }};
  f.ports = {{L"USB001", L"ZDesigner GK420d"}, {L"USB002", L"  MERTECH TLP100T  "}};
  auto list = SpoolerEnumerator(spooler).List();
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 4u);
  const Info& zebra = (*list)[0];
  // The key drops the spaces around the name, while Name keeps them, since the spooler knows the
  // queue only by its exact name.
  EXPECT_EQ(zebra.Key, "spooler:ZDesigner GK420d");
  EXPECT_EQ(zebra.Name, "  ZDesigner GK420d ");
  EXPECT_EQ(zebra.Driver, "ZDesigner GK420d");
  EXPECT_EQ(zebra.Port, "USB001");
  EXPECT_EQ(zebra.PortModel, "") << "only MERTECH queues look their port up";
  const Info& mertech = (*list)[1];
  // Found through the port: the queue prints to USB002, and that port's description is returned
  // with its spaces.
  EXPECT_EQ(mertech.PortModel, "  MERTECH TLP100T  ");
  EXPECT_EQ(mertech.GuessedLanguage, "tspl");
  EXPECT_TRUE(mertech.OneLanguage);
  EXPECT_EQ((*list)[2].Name, "\\\\сервер\\Этикетки \"цех\"");
  // Of this queue's texts only the driver name, "TSC TE300", contains the number.
  EXPECT_EQ((*list)[2].GuessedDPI, 300);
  EXPECT_EQ((*list)[3].Name, Narrow(longName));
  // Each list takes two calls, one for the size and one for the data. The flags 6 are
  // PRINTER_ENUM_LOCAL (2) plus PRINTER_ENUM_CONNECTIONS (4), so shared printers the user has
  // connected are included.
  EXPECT_EQ(f.calls, (std::vector<std::string>{"EnumPrinters 6 local 2", "EnumPrinters 6 local 2", "EnumPorts 2",
                                                "EnumPorts 2"}));
}

TEST_F(WinspoolTest, QueueListEdges) {
  struct Case {
    std::string name;
    std::vector<std::vector<FakeQueue>> lists;
    DWORD error = 0;
    bool withBuffer = false;
    size_t want = 0;
    std::string err;
  };
  const FakeQueue a{L"А", L"TSC", L"USB001"}, b{L"Б", L"TSC", L"USB002"};
  // A stopped spooler service counts as an empty list, while another error is passed on. In the
  // last row the size is asked for one queue, the fill then meets two and fails for lack of room,
  // and only a third call with a larger buffer can succeed.
  const Case cases[] = {
      {"nothing installed", {{}}},
      {"spooler service stopped", {{a}}, RPC_S_SERVER_UNAVAILABLE},
      {"the list fails", {{a}}, ERROR_ACCESS_DENIED, true, 0, "EnumPrinters: нет доступа [ERROR_ACCESS_DENIED]"},
      {"a queue added between the two calls", {{a}, {a, b}}, 0, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f = Fake{};
    f.printerLists = c.lists;
    f.printersError = c.error;
    f.printersErrorWithBuffer = c.withBuffer;
    auto list = spooler->Queues();
    if (!c.err.empty()) {
      ASSERT_FALSE(list);
      EXPECT_EQ(list.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(list) << list.error().Text();
    EXPECT_EQ(list->size(), c.want);
  }
}

TEST_F(WinspoolTest, ARawDocumentOfOnePageInPieces) {
  struct Case {
    size_t size;
    DWORD writeMax;
    std::vector<std::string> writes;
  };
  // 200 KB is 204800 bytes: three pieces of 65536 and a rest of 8192. In the last row 5000 bytes
  // are taken at a time, so 14000 - 5000 = 9000 are offered next, then 4000.
  const Case cases[] = {
      {14 * 1024, 1 << 30, {"Write 14336"}},
      {200 * 1024, 1 << 30, {"Write 65536", "Write 65536", "Write 65536", "Write 8192"}},
      // The spooler takes less than it was given: the rest follows.
      {14000, 5000, {"Write 14000", "Write 9000", "Write 4000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    f = Fake{};
    f.writeMax = c.writeMax;
    const std::string data = zm::testing::LabelBytes(c.size);
    // The script lists no jobs, so the watch finds the job gone at its first look and counts it as
    // printed.
    ASSERT_TRUE(print(data));
    // Compared as a bool, so a mismatch does not dump up to 200 KB of bytes into the test log.
    EXPECT_TRUE(f.data == data) << "the bytes changed on the way";
    std::vector<std::string> want{"StartDoc", "StartPage"};
    want.insert(want.end(), c.writes.begin(), c.writes.end());
    want.insert(want.end(), {"EndPage", "EndDoc", "Close"});
    EXPECT_EQ(f.calls, want);
    EXPECT_EQ(f.docName, L"Zenvir label");
    EXPECT_EQ(f.datatype, L"RAW");
    EXPECT_FALSE(f.outputFile);
  }
}

TEST_F(WinspoolTest, ADocumentTheSpoolerRefuses) {
  struct Case {
    std::string name;
    std::function<void(Fake&)> setup;
    std::string err;
    std::vector<std::string> calls;
  };
  const std::string start = "StartDoc", page = "StartPage", endPage = "EndPage", endDoc = "EndDoc",
                    removed = "SetJob 7 5", close = "Close";
  // What has to be undone depends on how far the document got. Without a job there is nothing to
  // delete; after a failed page or write the job is deleted and then ended; when only the final
  // EndDoc fails, no deletion follows.
  const Case cases[] = {
      {"not RAW", [](Fake& f) { f.startDocError = ERROR_INVALID_DATATYPE; },
       "принтер «Этикетки» не принял задание: очередь не принимает данные без обработки (RAW) "
       "[ERROR_INVALID_DATATYPE]",
       {start, close}},
      {"no page", [](Fake& f) { f.startPageError = ERROR_ACCESS_DENIED; },
       "StartPagePrinter: нет доступа [ERROR_ACCESS_DENIED]", {start, page, removed, endDoc, close}},
      // A document cut short is deleted before it is closed, so none of it prints.
      {"a write fails", [](Fake& f) { f.writeFailsAt = 1; },
       "WritePrinter: не хватает памяти [ERROR_NOT_ENOUGH_MEMORY]",
       {start, page, "Write 65536", "Write 34464", endPage, removed, endDoc, close}},
      {"a write takes nothing", [](Fake& f) { f.writeZeroAt = 0; }, "спулер не принял данные",
       {start, page, "Write 65536", endPage, removed, endDoc, close}},
      {"the document does not close", [](Fake& f) { f.endDocError = ERROR_DISK_FULL; },
       "EndDocPrinter: на диске нет места [ERROR_DISK_FULL]",
       {start, page, "Write 65536", "Write 34464", endPage, endDoc, close}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f = Fake{};
    c.setup(f);
    // 100000 bytes make two writes, 65536 and 34464, so the second one can fail after the first
    // was accepted.
    auto r = print(zm::testing::LabelBytes(100000));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.err);
    EXPECT_EQ(f.calls, c.calls);
  }
}

// Names as users give them reach the spooler whole, in UTF-16.
TEST_F(WinspoolTest, QueuesOpenByTheirWholeName) {
  // The last name has 201 characters, with Cyrillic letters in the middle and at the end, so a cut
  // or a wrong conversion would no longer match the queue.
  const std::vector<std::string> names = {"Этикетки \"Склад 2\"", "\\\\сервер\\Этикетки цеха",
                                          std::string(99, 'x') + "Ж" + std::string(100, 'y') + "ё"};
  for (const auto& n : names) f.printerLists[0].push_back({Widen(n), L"TSC", L"USB001"});
  for (const auto& n : names) {
    SCOPED_TRACE(n);
    // The Fake is kept over the loop because it holds the added queues, so the bytes of the
    // previous print have to be cleared by hand.
    f.data.clear();
    auto p = printer(n);
    asio::io_context ioc;
    auto r = zm::testing::RunCoro(ioc, p.Print("SIZE 58 mm\r\n"));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(f.opened.back(), Widen(n));
    EXPECT_EQ(f.data, "SIZE 58 mm\r\n");
  }
  // The first name is simply not installed. The second has a zero inside; passed on as a C string
  // it would end there and open the existing queue "Этикетки".
  for (const std::string& bad : {std::string("Этикетки\\2"), std::string("Этикетки") + '\0' + "Склад"}) {
    auto p = printer(bad);
    asio::io_context ioc;
    auto r = zm::testing::RunCoro(ioc, p.Print("x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "принтер «" + bad +
                                    "» не открывается: в Windows нет очереди печати с таким именем "
                                    "[ERROR_INVALID_PRINTER_NAME]");
  }
  EXPECT_EQ(f.opened.back(), L"Этикетки\\2") << "a name with a zero in it is never asked for";
}

TEST_F(WinspoolTest, PrinterStateInWords) {
  struct Case {
    DWORD status, attributes;
    std::string want;
  };
  // A specific cause wins over the general one: ERROR together with OFFLINE or PAPER_OUT is
  // reported as the latter, and ERROR is named only when it stands alone.
  const Case cases[] = {
      {0, 0, ""},
      {PRINTER_STATUS_PAUSED, 0, "печать на «Этикетки» приостановлена"},
      {0, PRINTER_ATTRIBUTE_WORK_OFFLINE, "принтер «Этикетки» не на связи"},
      {PRINTER_STATUS_ERROR | PRINTER_STATUS_OFFLINE, 0, "принтер «Этикетки» не на связи"},
      {PRINTER_STATUS_ERROR | PRINTER_STATUS_PAPER_OUT, 0, "принтер «Этикетки» без этикеток"},
      {PRINTER_STATUS_DOOR_OPEN, 0, "принтер «Этикетки» ждёт оператора"},
      {PRINTER_STATUS_ERROR, 0, "принтер «Этикетки» сообщил об ошибке"},
  };
  for (const auto& c : cases) {
    f.state = [&](const Fake&) { return std::pair{c.status, c.attributes}; };
    EXPECT_EQ(printer().problem(), c.want) << c.status << " " << c.attributes;
  }
  f.noPrinterData = true;
  auto q = spooler->Open("Этикетки");
  ASSERT_TRUE(q);
  auto state = (*q)->State();
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().Text(), "GetPrinter: нет данных о принтере");
  // A state that cannot be read is not a fault, so the printer reports no problem although State()
  // itself fails.
  EXPECT_EQ(printer().problem(), "");
}

// What a Windows queue shows of a job from the moment StartDocPrinter took it.
// A step holds until its time; after the last one the job has left the queue.
struct Step {
  Duration until;
  FakeJobs jobs;
};
// Returns the first step that ends after the current time, so steps have to be given by rising end
// times. The list is captured by value and lives on in the returned function.
std::function<FakeJobs(const Fake&)> steps(std::vector<Step> s) {
  return [s](const Fake& f) {
    for (const auto& step : s)
      if (f.elapsed() < step.until) return step.jobs;
    return FakeJobs{};
  };
}

const std::string withdrawn(platform::Texts().jobWithdrawn);
// Computed during static initialization, before the fixture or the fake exists, so Texts() may not
// depend on either.
const std::string deletedBeforePrinting =
    fmt::format(fmt::runtime(platform::Texts().jobDeletedFromQueue), "Этикетки");

TEST_F(WinspoolTest, JobSequencesOfAWindowsSpooler) {
  constexpr DWORD spooling = JOB_STATUS_SPOOLING, printing = JOB_STATUS_PRINTING;
  constexpr DWORD retained = 0x2000;  // JOB_STATUS_RETAINED: kept after printing
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::pair<DWORD, DWORD> printer = {};  // status and attributes throughout
    std::string err;                       // empty: printed
    Duration at;                           // when the watch ended
    bool deleted = false;                  // the job was deleted through SetJob
    bool isLabel = true;
  };
  // The end time tells which sign closed the watch. The first row ends at 500ms, when PRINTED
  // appears, not at 700ms, when the job leaves. A fault shown by the job alone takes 15 s to
  // count, but 2 s when the printer reports it too.
  const Case cases[] = {
      {"spooling, printing, printed",
       {{200ms, {{J, spooling | printing}}},
        {500ms, {{J, printing}}},
        {700ms, {{J, printing | JOB_STATUS_PRINTED | JOB_STATUS_DELETING}}}},
       {}, "", 500ms},
      {"printing, then gone", {{300ms, {{J, printing}}}}, {}, "", 300ms},
      {"gone at the first look", {}, {}, "", 0s},
      {"sent to the printer, kept in the queue", {{1h, {{J, JOB_STATUS_COMPLETE | retained}}}}, {}, "", 0s},
      {"waiting behind another document", {{20s, {{K, printing}, {J, 0}}}, {20300ms, {{J, printing}}}}, {}, "",
       20300ms},
      {"paused by the user", {{1h, {{J, JOB_STATUS_PAUSED}}}}, {}, "печать на «Этикетки» приостановлена" + withdrawn,
       2s, true},
      {"printer paused", {{1h, {{J, 0}}}}, {PRINTER_STATUS_PAUSED, 0},
       "печать на «Этикетки» приостановлена" + withdrawn, 2s, true},
      {"printer used offline", {{1h, {{J, 0}}}}, {0, PRINTER_ATTRIBUTE_WORK_OFFLINE},
       "принтер «Этикетки» не на связи" + withdrawn, 2s, true},
      // A USB printer switched off: the port monitor marks the job, the
      // printer itself may say nothing.
      {"error and offline, printer silent", {{1h, {{J, printing | JOB_STATUS_ERROR | JOB_STATUS_OFFLINE}}}}, {},
       "принтер «Этикетки» не на связи" + withdrawn, 15s, true},
      {"error and offline, printer too", {{1h, {{J, printing | JOB_STATUS_ERROR | JOB_STATUS_OFFLINE}}}},
       {PRINTER_STATUS_ERROR | PRINTER_STATUS_OFFLINE, 0}, "принтер «Этикетки» не на связи" + withdrawn, 2s, true},
      {"out of paper, office printer", {{1h, {{J, printing | JOB_STATUS_PAPEROUT}}}}, {},
       "принтер «Этикетки» без бумаги" + withdrawn, 15s, true, false},
      {"deleted by the user before printing", {{300ms, {{J, 0}}}, {500ms, {{J, JOB_STATUS_DELETING}}}}, {},
       deletedBeforePrinting, 500ms},
      {"deleted by the user while printing", {{300ms, {{J, printing}}}, {500ms, {{J, printing | JOB_STATUS_DELETING}}}},
       {}, "", 500ms},
      // The id came free and another program's document has it now: that
      // document is neither watched nor deleted.
      {"job id given to another document",
       {{300ms, {{J, printing}}}, {1h, {{J, JOB_STATUS_PAUSED, L"Документ Microsoft Word"}}}}, {}, "", 300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f = Fake{};
    f.jobs = steps(c.steps);
    // Captures the row by reference, which is fine because the table outlives the print call.
    f.state = [&c](const Fake&) { return c.printer; };
    auto r = print("^XA^FDx^FS^XZ", c.isLabel);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.err);
    }
    EXPECT_EQ(f.elapsed(), c.at);
    // Also guards the reused id: the foreign document under J is paused, and mistaking it for our
    // own would lead to its deletion after 2 s.
    EXPECT_EQ(f.cancelled, c.deleted ? std::vector<DWORD>{J} : std::vector<DWORD>{});
    if (c.deleted) {
      // The list of cancelled ids does not say which command was sent, so the delete command is
      // checked separately.
      EXPECT_NE(std::find(f.calls.begin(), f.calls.end(), "SetJob 7 5"), f.calls.end());
    }
  }
}

TEST_F(WinspoolTest, WithdrawingAJobThatWillNotGo) {
  f.jobs = steps({{1h, {{J, JOB_STATUS_PAUSED}}}});
  // The job also stays in the script after the refused deletion, so the message must say that it
  // was left in the queue instead of withdrawn.
  f.setJobError = ERROR_ACCESS_DENIED;
  auto r = print();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "печать на «Этикетки» приостановлена" + std::string(platform::Texts().jobLeftQueued));
}

// Wine's spooler keeps no job list: the job is looked up by its id, and a
// job the spooler has passed on is gone.
TEST_F(WinspoolTest, ASpoolerWithoutAJobList) {
  f.noJobList = true;
  // For 300ms the job is found by its id; after that GetJob fails without a reason, which counts
  // as gone and therefore as printed.
  f.jobs = steps({{300ms, {{J, 0}}}});
  ASSERT_TRUE(print());
  EXPECT_EQ(f.elapsed(), 300ms);

  f = Fake{};
  f.noJobList = true;
  // Now the lookup fails with a reason, which proves nothing about the job. The watch must not
  // take it for "gone" and ends with the queue reported as silent.
  f.getJobError = ERROR_ACCESS_DENIED;
  auto r = print();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            fmt::format(fmt::runtime(platform::Texts().queueSilent), "Этикетки") +
                withdrawn);
}

// A job an earlier run handed over, found again by its id.
TEST_F(WinspoolTest, FollowingAJobByItsId) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
    DWORD getJobError = 0;
    bool unknown = false;  // its fate cannot be looked up now
  };
  // The third row's paused job carries another document's name, so our own job counts as gone and
  // the result is a success, not a pause.
  const Case cases[] = {
      {"still waiting, then printed", {{2s, {{K, JOB_STATUS_PRINTING}, {J, 0}}}, {3s, {{J, JOB_STATUS_PRINTED}}}}},
      {"gone", {}},
      {"the id holds another document now", {{1h, {{J, JOB_STATUS_PAUSED, L"Отчёт.pdf"}}}}},
      {"lookup refused", {{1h, {{J, 0}}}}, ERROR_ACCESS_DENIED, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f = Fake{};
    f.jobs = steps(c.steps);
    f.getJobError = c.getJobError;
    auto p = printer();
    asio::io_context ioc;
    auto r = zm::testing::RunCoro(ioc, p.Follow({"Этикетки", J}));
    if (c.unknown) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(ErrNotFollowed)) << r.error().Text();
      // The underlying system error has to survive inside ErrNotFollowed, so the message still
      // says why the lookup failed.
      EXPECT_NE(r.error().Text().find("GetJob: нет доступа [ERROR_ACCESS_DENIED]"), std::string::npos);
    } else {
      EXPECT_TRUE(r) << r.error().Text();
    }
    // None of these cases may delete anything, least of all the foreign document that now holds
    // the id.
    EXPECT_TRUE(f.cancelled.empty());
  }
}

}  // namespace
}  // namespace zm::printer
