// Spooler printing against a real CUPS scheduler of the test's own, with raw
// queues that print to the printer sink.
#include <cstdlib>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "printer-sink/private_cups.hpp"
#include "printer-sink/sink.hpp"
#include "printer/registry.hpp"
#include "printer/spooler_enumerator.hpp"
#include "support/coro.hpp"
#include "support/label_bytes.hpp"
#include "support/temp_dir.hpp"

namespace zm::printer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tools::PrinterSink;
using zm::testing::RunCoro;


class CupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = tools::PrivateCups::Start(dir / "cups");
    ASSERT_TRUE(started) << started.error().Text();
    cups = std::move(*started);
    ::setenv("CUPS_SERVER", cups->Server().c_str(), 1);
    spooler = platform::SystemSpooler();
    ASSERT_TRUE(cups->AddRawQueue("Label", fmt::format("socket://127.0.0.1:{}", sink.Port())));
  }
  void TearDown() override {
    if (HasFailure() && cups) std::fprintf(stderr, "cupsd error_log:\n%s\n", cups->ErrorLog().c_str());
  }

  Info find(const std::string& name) {
    auto list = SpoolerEnumerator(spooler).List();
    EXPECT_TRUE(list) << list.error().Text();
    for (const auto& i : list.value_or(std::vector<Info>{}))
      if (i.Name == name) return i;
    ADD_FAILURE() << "no queue " << name;
    return {};
  }
  std::unique_ptr<SpoolerPrinter> printer(const std::string& name) {
    return std::make_unique<SpoolerPrinter>(find(name), [s = spooler](const std::string& n) { return s->Open(n); });
  }
  // The jobs the queue still holds.
  size_t queued(const std::string& name) {
    auto q = spooler->Open(name);
    EXPECT_TRUE(q);
    auto jobs = (*q)->Jobs();
    EXPECT_TRUE(jobs);
    return jobs ? jobs->size() : 0;
  }

  zm::testing::TempDir dir;
  PrinterSink sink;
  std::unique_ptr<tools::PrivateCups> cups;
  std::shared_ptr<platform::Spooler> spooler;
  asio::io_context ioc;
};

TEST_F(CupsTest, QueuesAreDescribed) {
  ASSERT_TRUE(cups->AddRawQueue("MERTECH-Label", "usb://MERTECH/TLP100T?serial=A1"));
  ASSERT_TRUE(cups->AddRawQueue("Office", "ipp://user:secret@10.0.0.9/ipp/print"));
  Info label = find("Label");
  EXPECT_EQ(label.Key, "spooler:Label");
  EXPECT_EQ(label.Kind, "spooler");
  EXPECT_EQ(label.Driver, "Local Raw Printer");
  EXPECT_EQ(label.Port, fmt::format("socket://127.0.0.1:{}", sink.Port()));
  Info mertech = find("MERTECH-Label");
  EXPECT_EQ(mertech.PortModel, "MERTECH TLP100T");
  EXPECT_EQ(mertech.GuessedLanguage, "tspl");
  EXPECT_TRUE(mertech.OneLanguage);
  Info office = find("Office");
  EXPECT_EQ(office.Port.find("secret"), std::string::npos) << office.Port;
  EXPECT_EQ(office.PortModel, "");
}

TEST_F(CupsTest, JobArrivesByteForByte) {
  auto p = printer("Label");
  for (size_t size : {size_t(14000), size_t(200 * 1024)}) {
    const std::string data = zm::testing::LabelBytes(size);
    auto r = RunCoro(ioc, p->Print(data));
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_TRUE(sink.WaitForJobs(size == 14000 ? 1 : 2, 10s));
    EXPECT_TRUE(sink.Jobs().back() == data) << "job of " << size << " bytes changed on the way";
  }
  EXPECT_EQ(queued("Label"), 0u);
}

TEST_F(CupsTest, DisabledQueueGivesThePausedCauseAndTheJobIsWithdrawn) {
  ASSERT_TRUE(cups->Disable("Label"));
  auto p = printer("Label");
  auto r = RunCoro(ioc, p->Print("^XA^FDstray^FS^XZ"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "печать на «Label» приостановлена: задание снято с очереди печати");
  EXPECT_EQ(queued("Label"), 0u);
  EXPECT_EQ(p->problem(), "печать на «Label» приостановлена");

  // Once the queue runs again only the next job comes out.
  ASSERT_TRUE(cups->Enable("Label"));
  ASSERT_TRUE(RunCoro(ioc, p->Print("^XA^FDnext^FS^XZ")));
  ASSERT_TRUE(sink.WaitForJobs(1, 10s));
  EXPECT_EQ(sink.Jobs(), std::vector<std::string>{"^XA^FDnext^FS^XZ"});
  EXPECT_EQ(p->problem(), "");
}

TEST_F(CupsTest, JobThePrinterNeverTakesIsWithdrawnAfterTheIdleLimit) {
  sink.SetMode(PrinterSink::Mode::Refuse);
  auto p = printer("Label");
  p->idle = 3s;  // the same rule, sooner
  auto start = std::chrono::steady_clock::now();
  auto r = RunCoro(ioc, p->Print("^XA^FDlate^FS^XZ"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "принтер «Label» не на связи: задание снято с очереди печати");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(queued("Label"), 0u);

  sink.SetMode(PrinterSink::Mode::Accept);
  ASSERT_TRUE(RunCoro(ioc, p->Print("^XA^FDnext^FS^XZ")));
  ASSERT_TRUE(sink.WaitForJobs(1, 10s));
  EXPECT_EQ(sink.Jobs(), std::vector<std::string>{"^XA^FDnext^FS^XZ"});
}

// A job an earlier run handed over is found by its id through a queue opened
// afresh, and followed until it printed.
TEST_F(CupsTest, AJobIsFoundByItsIdAndFollowedFromAFreshQueue) {
  ASSERT_TRUE(cups->Disable("Label"));
  auto q = spooler->Open("Label");
  ASSERT_TRUE(q) << q.error().Text();
  auto id = (*q)->Submit("follow me");
  ASSERT_TRUE(id) << id.error().Text();
  (*q)->Close();

  auto fresh = spooler->Open("Label");
  ASSERT_TRUE(fresh);
  auto found = (*fresh)->Job(*id);
  ASSERT_TRUE(found) << found.error().Text();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->Status & (platform::JobStatus::Printing | platform::JobStatus::Printed), 0u);
  auto none = (*fresh)->Job(*id + 1000);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(*none);

  ASSERT_TRUE(cups->Enable("Label"));
  asio::io_context ioc;
  auto followed = RunCoro(ioc, printer("Label")->Follow({"Label", *id}));
  EXPECT_TRUE(followed) << followed.error().Text();
  ASSERT_TRUE(sink.WaitForJobs(1, 5s));
  EXPECT_EQ(sink.Jobs(), std::vector<std::string>{"follow me"});
}

TEST_F(CupsTest, OpeningAQueueThatIsGone) {
  SpoolerPrinter p({.Key = "spooler:Gone", .Name = "Gone", .Kind = "spooler"},
                   [s = spooler](const std::string& n) { return s->Open(n); });
  auto r = RunCoro(ioc, p.Print("x"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("принтер «Gone» не открывается: ")) << r.error().Text();
  EXPECT_EQ(p.problem(), "");
}

TEST_F(CupsTest, RegistryHealthOfAPausedQueue) {
  auto cfg = std::make_shared<config::Config>(dir / "config.json", config::Environment{});
  cfg->Update([](config::Data& d) { d.Included = config::KeyList{{"spooler:Label"}}; });
  auto registry = NewSystemRegistry(cfg, ioc.get_executor(), nullptr);
  auto list = RunCoro(ioc, registry->Refresh());
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 1u);
  ASSERT_TRUE(cups->Disable("Label"));
  EXPECT_EQ(RunCoro(ioc, registry->Health((*list)[0])), (Health{true, "печать на «Label» приостановлена"}));
}

// A queue whose device fails: the scheduler gives the job up. That is no print,
// whether the printer had started to take it or not.
TEST_F(CupsTest, AJobTheSchedulerAbortsIsAFailure) {
  ASSERT_TRUE(cups->SetOption("Label", "printer-error-policy=abort-job"));
  sink.SetMode(PrinterSink::Mode::CloseEarly);
  auto p = printer("Label");
  // More than the loopback socket buffers hold: the backend cannot finish
  // writing before the printer resets the connection.
  auto r = RunCoro(ioc, p->Print(zm::testing::LabelBytes(24 << 20)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "система печати прервала задание на «Label» после ошибки принтера: проверьте принтер и напечатайте снова");
  EXPECT_EQ(queued("Label"), 0u);
}

TEST_F(CupsTest, ASchedulerThatStopsAnsweringKeepsTheList) {
  auto cfg = std::make_shared<config::Config>(dir / "config.json", config::Environment{});
  auto registry = NewSystemRegistry(cfg, ioc.get_executor(), nullptr);
  auto list = RunCoro(ioc, registry->Refresh());
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 1u);
  const std::string server = cups->Server();
  cups.reset();
  auto again = RunCoro(ioc, registry->Refresh());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), fmt::format("система печати CUPS не отвечает: {}: в подключении отказано [ECONNREFUSED]", server));
  ASSERT_EQ(registry->All().size(), 1u);
  EXPECT_EQ(registry->All()[0].Key, "spooler:Label");
}

TEST(Cups, NoSchedulerMeansNoQueues) {
  asio::io_context ioc;
  asio::ip::tcp::acceptor closed(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  int port = closed.local_endpoint().port();
  closed.close();
  ::setenv("CUPS_SERVER", fmt::format("127.0.0.1:{}", port).c_str(), 1);
  auto list = SpoolerEnumerator(platform::SystemSpooler()).List();
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_TRUE(list->empty());
}

}  // namespace
}  // namespace zm::printer
