/*
 * Tests the bookkeeping that lets one cabinet tab at a time hold a scale's link, with a scripted
 * dialer and simulated time instead of a network and a clock. The fixture configures four scales
 * and builds Links around the fakes. Tests open links through a coroutine, then compare the
 * status, the error text and the log. An opening can stay pending, so its outcome sits in a shared
 * object that a test can look at between steps.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "net/dial.hpp"
#include "scales/cabinet_links.hpp"
#include "sim_time.hpp"
#include "support/temp_dir.hpp"

namespace zm::scales {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;

// Shared by the test and the dial callback: while fail is set each dial ends with that error, and
// dialed lists the addresses tried, failed ones included.
struct Dialer {
  std::optional<boost::system::error_code> fail;
  std::vector<std::string> dialed;
};

asio::awaitable<Result<tcp::socket>> fakeDial(std::shared_ptr<Dialer> d, std::string host, int port) {
  std::string address = net::JoinHostPort(host, port);
  d->dialed.push_back(address);
  if (d->fail) co_return Fail(net::IOError("dial", address, *d->fail));
  // An unconnected socket is enough for the link's bookkeeping.
  co_return tcp::socket(co_await asio::this_coro::executor);
}

// An empty result means Open is still waiting; a filled one holds either the link or the refusal.
struct Opening {
  std::optional<Result<std::shared_ptr<CabinetLink>>> result;
  // What the coroutine needs comes in as by-value parameters and so lives in its frame; links is a
  // bare pointer and must outlive the wait.
  static asio::awaitable<void> run(Links* links, ScopePtr ctx, std::string key, std::shared_ptr<Opening> o) {
    auto r = co_await links->Open(ctx, key);
    o->result.emplace(std::move(r));
  }
};

class LinksTest : public ::testing::Test {
 protected:
  LinksTest() : time(ioc), cfg(std::make_shared<config::Config>(dir / "config.json", config::Environment{nullptr, "pc"})) {
    cfg->Update([](config::Data& d) {
      d.Scales = std::vector<config::Scale>{
          {"scale-tcp:192.168.1.30:5001", "Весы", "", "network", "tcp", "192.168.1.30", 5001},
          {"scale-tcp:10.0.0.2:1112", "Старые", "", "mertech-m-er-725", "tcp", "10.0.0.2", 1112},
          {"scale-tcp:10.0.0.3:20304", "CAS", "", "cas-cl", "tcp", "10.0.0.3", 20304},
          {"scale-serial:COM5", "По кабелю", "", "network", "serial", "", 0, "COM5"},
      };
    });
    LinksOptions o;
    o.cfg = cfg;
    o.logger = std::make_shared<Logger>([this](std::string_view line) { log.emplace_back(line); });
    // The callback keeps the Dialer that exists now, so a test changes that object's fields and
    // does not put a new Dialer in its place.
    o.dial = [d = dialer](ScopePtr, std::string host, int port) { return fakeDial(d, std::move(host), port); };
    o.sleep = time.Sleep();
    o.now = time.Clock();
    links = std::make_unique<Links>(std::move(o));
  }

  ~LinksTest() override {
    // Links goes first, while the clock, the executor and the log its callbacks use still exist.
    links.reset();
    time.Stop();
  }

  std::shared_ptr<Opening> open(const std::string& key) {
    auto o = std::make_shared<Opening>();
    asio::co_spawn(ioc, Opening::run(links.get(), ctx, key, o), asio::detached);
    // Run goes as far as possible without moving the clock, so a caller may get back an Opening
    // with no result yet.
    time.Run();
    return o;
  }

  std::shared_ptr<CabinetLink> opened(const std::string& key) {
    auto o = open(key);
    EXPECT_TRUE(o->result && *o->result);
    return o->result && *o->result ? **o->result : nullptr;
  }

  asio::io_context ioc;
  SimTime time;
  zm::testing::TempDir dir;
  std::shared_ptr<config::Config> cfg;
  std::shared_ptr<Dialer> dialer = std::make_shared<Dialer>();
  std::vector<std::string> log;
  ScopePtr ctx = Scope::Make();
  std::unique_ptr<Links> links;
};

const std::string kNet = "scale-tcp:192.168.1.30:5001";

TEST_F(LinksTest, SecondTabWaitsForTheFirst) {
  auto first = opened(kNet);
  EXPECT_EQ(links->Status(kNet).State, "active");
  EXPECT_EQ(log.back(), "кабинет подключился к весам Весы · 192.168.1.30:5001");

  auto second = open(kNet);
  // Two seconds is the limit of the wait: at 1.5 s the second tab is still in line, and it gets
  // the link as soon as the first ends, with no more clock time.
  time.Advance(1500ms);
  EXPECT_FALSE(second->result);
  first->End(std::nullopt);
  time.Run();
  ASSERT_TRUE(second->result && *second->result);
  EXPECT_EQ(links->Status(kNet).State, "active");

  // The second tab still holds the link, so this wait runs out: pending at 1999 ms, refused at
  // 2000 ms.
  auto third = open(kNet);
  time.Advance(1999ms);
  EXPECT_FALSE(third->result);
  time.Advance(1ms);
  ASSERT_TRUE(third->result);
  EXPECT_EQ(third->result->error().Text(),
            "Весы заняты: с ними уже работает другая вкладка кабинета. Закройте её или отключите весы там.");
  // The refused tab leaves the holder's status alone.
  EXPECT_EQ(links->Status(kNet).State, "active");
}

TEST_F(LinksTest, Refusals) {
  struct Case {
    std::string key;
    Error want;
  };
  for (const auto& c : std::vector<Case>{{"scale-tcp:10.0.0.3:20304", ErrSelfRead},
                                        {"scale-serial:COM5", ErrSelfRead},
                                        {"scale-tcp:nowhere:1", ErrUnknownScale}}) {
    auto o = open(c.key);
    ASSERT_TRUE(o->result);
    EXPECT_TRUE(o->result->error().Is(c.want)) << c.key;
  }
  EXPECT_EQ(open("scale-tcp:10.0.0.3:20304")->result->error().Text(), "вес с этих весов читает сам Мостин");
  // These refusals come before any dial, so no address was tried.
  EXPECT_TRUE(dialer->dialed.empty());
}

TEST_F(LinksTest, FailedDialsAreExplained) {
  struct Case {
    std::string key;
    boost::system::error_code ec;
    std::string message;
  };
  // The same refused connection reads differently by scale: for the MERTECH model the advice is to
  // switch on POS2, for the plain network one to check the port.
  std::vector<Case> cases = {
      {kNet, asio::error::connection_refused,
       "Весы 192.168.1.30:5001 не принимают подключение: проверьте порт и что обмен по сети включён в настройках весов."},
      {"scale-tcp:10.0.0.2:1112", asio::error::connection_refused,
       "Весы 10.0.0.2:1112 не принимают подключение: включите на весах протокол POS2 в «Настройки → Протоколы» и "
       "перезапустите программу весов."},
      {kNet, asio::error::timed_out,
       "Весы 192.168.1.30:5001 не отвечают по сети: проверьте адрес, порт и что весы включены."},
  };
  for (const auto& c : cases) {
    dialer->fail = c.ec;
    auto o = open(c.key);
    ASSERT_TRUE(o->result && !*o->result);
    EXPECT_EQ(o->result->error().Text(), c.message);
    EXPECT_EQ(links->Status(c.key), (LinkStatus{"offline", c.message, ""}));
  }
  EXPECT_EQ(log.back(), "весы Весы · 192.168.1.30:5001: " + cases.back().message);
  // An offline scale can be opened again.
  dialer->fail.reset();
  EXPECT_TRUE(opened(kNet));
}

TEST_F(LinksTest, StatusesAndProtocol) {
  EXPECT_EQ(links->Status(kNet), LinkStatus{});
  EXPECT_EQ(json::Write(ToJSON(links->Status(kNet))), R"({"state":"idle"})");

  auto link = opened(kNet);
  std::string fifty;
  // The letter takes two bytes in UTF-8, so the limit shows itself as 40 characters (80 bytes) and
  // not 40 bytes; the blanks at both ends are cut first.
  for (int i = 0; i < 50; ++i) fifty += "ж";
  link->Protocol("  " + fifty + "  ");
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "ж";
  EXPECT_EQ(links->Status(kNet).Protocol, forty);

  link->End(Error("read tcp 192.168.1.30:5001: EOF"));
  const std::string lost = "Весы 192.168.1.30:5001 перестали отвечать: проверьте, что они включены и подключены к сети.";
  EXPECT_EQ(links->Status(kNet), (LinkStatus{"offline", lost, forty}));
  EXPECT_EQ(log.back(), "весы 192.168.1.30:5001 перестали отвечать кабинету: read tcp 192.168.1.30:5001: EOF");

  // The protocol survives later links; a late End of an old link changes nothing.
  auto next = opened(kNet);
  EXPECT_EQ(links->Status(kNet), (LinkStatus{"active", "", forty}));
  link->End(std::nullopt);
  EXPECT_EQ(links->Status(kNet).State, "active");
  next->End(std::nullopt);
  EXPECT_EQ(links->Status(kNet), (LinkStatus{"idle", "", forty}));
  EXPECT_EQ(log.back(), "кабинет отключился от весов 192.168.1.30:5001");

  opened(kNet);
  // Drop forgets the remembered protocol too, which an End keeps.
  links->Drop(kNet);
  EXPECT_EQ(links->Status(kNet), LinkStatus{});
}

}  // namespace
}  // namespace zm::scales
