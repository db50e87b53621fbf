/*
 * Tests the registry that joins spooler queues with the network printers from the config, and
 * decides which are reported, opened, checked and with what profile. The enumerator is a fake and
 * the config lives in a temporary directory. Tests that need a list fill the enumerator or the
 * config first and then refresh, because All, Reported and Open answer from the last successful
 * refresh and not from the sources.
 */
#include <atomic>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "printer/classify.hpp"
#include "printer/registry.hpp"
#include "printer/tcp_printer.hpp"
#include "support/coro.hpp"
#include "support/temp_dir.hpp"

namespace zm::printer {
namespace {

namespace asio = boost::asio;
using zm::testing::RunCoro;

// A set err wins over list, so a test can make a later refresh fail without touching the queues it
// listed before.
class FakeEnumerator : public Enumerator {
 public:
  Result<std::vector<Info>> List() override {
    if (err) return Fail(*err);
    return list;
  }
  std::vector<Info> list;
  std::optional<Error> err;
};

// The key comes from the name alone, so two queues called Zebra share one key and differ only in
// Driver. Classify runs here because the order, the reported rule and the profiles rest on what it
// fills in.
Info queue(std::string name, std::string driver = "") {
  return Classify({.Key = "spooler:" + name, .Name = name, .Driver = std::move(driver), .Kind = "spooler"});
}

// Appends the driver where there is one, as in Zebra/first, so that queues of equal name can be
// told apart in an expected order.
std::vector<std::string> names(const std::vector<Info>& list) {
  std::vector<std::string> out;
  for (const auto& i : list) out.push_back(i.Name + (i.Driver.empty() ? "" : "/" + i.Driver));
  return out;
}

class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest() {
    cfg = std::make_shared<config::Config>(dir / "config.json", config::Environment{});
    // The queue check finds a fault every time. An online answer for a queue therefore shows that
    // no check was made.
    auto health = std::make_shared<healthBook>(
        ioc.get_executor(), [] { return MonoNow(); },
        [this](const Info& i) {
          ++queueChecks;
          return "печать на «" + i.Name + "» приостановлена";
        },
        [](std::string, int) -> asio::awaitable<Result<void>> { co_return Ok(); });
    enumerator = std::make_shared<FakeEnumerator>();
    registry = std::make_shared<Registry>(enumerator, cfg, health, [](const std::string&) {
      return Result<std::unique_ptr<spoolQueue>>(Fail("нет очереди"));
    });
  }
  std::vector<Info> refresh() {
    // EXPECT and not ASSERT, since ASSERT returns without a value and cannot stand in a function
    // that returns a list. The error text is read only on failure.
    auto r = RunCoro(ioc, registry->Refresh());
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : std::vector<Info>{};
  }

  // Members are destroyed in reverse order, so the directory and the io_context outlive the config
  // and the registry built on them.
  zm::testing::TempDir dir;
  asio::io_context ioc;
  std::shared_ptr<config::Config> cfg;
  std::shared_ptr<FakeEnumerator> enumerator;
  std::shared_ptr<Registry> registry;
  std::atomic<int> queueChecks = 0;
};

TEST_F(RegistryTest, RefreshAddsNetworkPrintersAndSortsLabelsFirst) {
  enumerator->list = {queue("Office"), queue("Zebra", "first"), queue("Canon"), queue("Zebra", "second"),
                      queue("TSC TE200")};
  ASSERT_TRUE(cfg->AddNetwork("Склад", "10.0.0.5", 0));
  ASSERT_TRUE(cfg->AddNetwork("Godex у кассы", "fe80::1", 9101));
  auto list = refresh();
  // Labels before the rest, each group by name bytes, equal names in enumeration order.
  EXPECT_EQ(names(list), (std::vector<std::string>{"Godex у кассы", "TSC TE200", "Zebra/first", "Zebra/second", "Canon",
                                                   "Office", "Склад"}));
  EXPECT_EQ(names(registry->All()), names(list));
  const Info& net = list[6];
  EXPECT_EQ(net.Key, "tcp:10.0.0.5:9100");
  EXPECT_EQ(net.Port, "10.0.0.5:9100");
  // Added with port 0 above, which comes out as 9100 in the key, the port text and the number
  // alike.
  EXPECT_EQ(net.TCP, 9100);
  EXPECT_TRUE(net.OneLanguage);
  EXPECT_EQ(list[0].Port, "[fe80::1]:9101");
}

TEST_F(RegistryTest, FailedRefreshKeepsThePreviousList) {
  enumerator->list = {queue("Zebra")};
  refresh();
  enumerator->err = Error("CUPS-Get-Printers: Forbidden");
  auto r = RunCoro(ioc, registry->Refresh());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "CUPS-Get-Printers: Forbidden");
  EXPECT_EQ(names(registry->All()), std::vector<std::string>{"Zebra"});
}

TEST_F(RegistryTest, ReportedRuleAndSwitching) {
  enumerator->list = {queue("Office"), queue("Zebra")};
  ASSERT_TRUE(cfg->AddNetwork("Склад", "10.0.0.5", 9100));
  auto list = refresh();
  const Info zebra = list[0], office = list[1], net = list[2];
  // Office is left out by default, while Склад is reported although it sorts outside the labels:
  // being a network printer is enough.
  EXPECT_EQ(names(registry->Reported()), (std::vector<std::string>{"Zebra", "Склад"}));

  registry->SetReported(true, office);
  registry->SetReported(false, zebra);
  registry->SetReported(false, net);
  EXPECT_EQ(names(registry->Reported()), std::vector<std::string>{"Office"});
  auto d = cfg->Snapshot();
  // Only departures from the default are stored: a queue that is off by default goes to Included,
  // a printer that is on by default goes to Hidden.
  EXPECT_EQ(d.Included, (config::KeyList{{"spooler:Office"}}));
  EXPECT_EQ(d.Hidden, (config::KeyList{{"spooler:Zebra", "tcp:10.0.0.5:9100"}}));

  registry->SetReported(false, office);
  registry->SetReported(true, zebra);
  EXPECT_EQ(names(registry->Reported()), std::vector<std::string>{"Zebra"});
  d = cfg->Snapshot();
  // Switching back to the default removes the key instead of adding it to the other list. Included
  // lost its last key and is unset, not an empty list; Hidden keeps the network printer, which was
  // not switched back.
  EXPECT_EQ(d.Included, std::nullopt);
  EXPECT_EQ(d.Hidden, (config::KeyList{{"tcp:10.0.0.5:9100"}}));
}

TEST_F(RegistryTest, OpenByKeyFromTheLastList) {
  enumerator->list = {queue("Zebra")};
  ASSERT_TRUE(cfg->AddNetwork("Склад", "10.0.0.5", 9100));
  refresh();
  auto net = registry->Open("tcp:10.0.0.5:9100");
  ASSERT_TRUE(net);
  ASSERT_NE(dynamic_cast<TCPPrinter*>(net->get()), nullptr);
  EXPECT_EQ((*net)->Info().Port, "10.0.0.5:9100");
  // Succeeds although the fixture's queue opener fails every time, so Open must not depend on
  // reaching the queue itself.
  auto spooled = registry->Open("spooler:Zebra");
  ASSERT_TRUE(spooled);
  ASSERT_NE(dynamic_cast<SpoolerPrinter*>(spooled->get()), nullptr);
  EXPECT_EQ((*spooled)->Info().Name, "Zebra");

  // Removed since the last refresh: not found, whatever the spooler says now.
  enumerator->list = {};
  refresh();
  auto gone = registry->Open("spooler:Zebra");
  ASSERT_FALSE(gone);
  // The message quotes the key that was asked for, not a printer name.
  EXPECT_EQ(gone.error().Text(), "принтер «spooler:Zebra» не найден на этом компьютере");
}

// Once the program quits, no printer the registry opened, before or after,
// sends anything.
TEST_F(RegistryTest, StoppedPrintingStartsNoJob) {
  ASSERT_TRUE(cfg->AddNetwork("Склад", "192.0.2.1", 9100));  // nothing is dialled there
  refresh();
  auto before = registry->Open("tcp:192.0.2.1:9100");
  ASSERT_TRUE(before);
  registry->StopPrinting();
  // Opening still works after the stop; it is Print that refuses. The error has to be
  // ErrPrintingStopped and not a connection failure, for both printers.
  auto after = registry->Open("tcp:192.0.2.1:9100");
  ASSERT_TRUE(after);
  for (auto* p : {before->get(), after->get()}) {
    auto r = RunCoro(ioc, p->Print("^XA^XZ"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrPrintingStopped)) << r.error().Text();
  }
}

TEST_F(RegistryTest, ProfileDefaultsFollowClassification) {
  Info godex = queue("Godex G530");
  config::Profile p = registry->ProfileFor(godex);
  EXPECT_EQ(p.Language, "ezpl");
  EXPECT_EQ(p.DPI, 300);
  EXPECT_EQ(p.LabelWidthMm, 58);
  // A name that tells nothing about the model gets the plain default profile, normalized.
  EXPECT_EQ(registry->ProfileFor(queue("Printer")), config::DefaultProfile().Normalize());

  config::Profile stored = config::DefaultProfile();
  stored.Language = "tspl";
  stored.Darkness = 12;
  cfg->Update([&](config::Data& d) { d.Profiles[godex.Key] = stored; });
  // A profile stored under the printer's key replaces the classified defaults as a whole, so ezpl
  // gives way to tspl; it too is normalized on the way out.
  EXPECT_EQ(registry->ProfileFor(godex), stored.Normalize());
}

TEST_F(RegistryTest, HealthChecksReportedPrintersOnly) {
  enumerator->list = {queue("Office"), queue("Zebra")};
  auto list = refresh();
  // list[1] is Office, not reported by default: it gets the online answer without a check, and the
  // count stays 0.
  EXPECT_EQ(RunCoro(ioc, registry->Health(list[1])), printer::Health{});
  EXPECT_EQ(queueChecks, 0);
  EXPECT_EQ(RunCoro(ioc, registry->Health(list[0])), (printer::Health{true, "печать на «Zebra» приостановлена"}));
  EXPECT_EQ(queueChecks, 1);
}

// Port 0 becomes 9100. The brackets go only into the port text; the key is kept just as it was
// passed.
TEST(NewTCPPrinter, DefaultPortAndBracketedIPv6) {
  TCPPrinter p = NewTCPPrinter("tcp:fe80::1:9100", "Склад", "fe80::1", 0);
  EXPECT_EQ(p.info.TCP, 9100);
  EXPECT_EQ(p.info.Port, "[fe80::1]:9100");
  EXPECT_EQ(p.info.Kind, "tcp");
  EXPECT_EQ(p.info.Key, "tcp:fe80::1:9100");
  EXPECT_EQ(p.timeout, std::chrono::seconds(10));
}

}  // namespace
}  // namespace zm::printer
