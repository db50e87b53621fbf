// Site matching and the trusted-sites logic over a list kept in memory.
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "cryptopro/sites.hpp"
#include "cryptopro/trust.hpp"
#include "platform/trusted_sites.hpp"
#include "support/temp_dir.hpp"

namespace zm::cryptopro {
namespace {

using namespace std::chrono_literals;
// Must stand before kOwn, which is built from it: globals of one file are initialised from top to
// bottom.
const std::string D = "zm.example";
// Holds the wildcard first and the bare domain second; the tests below compare whole lists and log
// lines in that order.
const std::vector<std::string> kOwn = OwnSites(D);

// Scheme and host come out in lower case, and path, query and fragment are dropped. Brackets
// around an IPv6 address are removed only when a scheme is given, and text with several colons and
// no scheme stays whole as the host.
TEST(Sites, Parsing) {
  struct Case {
    std::string text;
    std::optional<std::tuple<std::string, std::string, std::string>> want;
  } cases[] = {
      {"  HTTPS://Lk.ZM.example:8443/path?q#f ", {{"https", "lk.zm.example", "8443"}}},
      {"zm.example", {{"", "zm.example", ""}}},
      {"http://[::1]:80/", {{"http", "::1", "80"}}},
      {"[::1]", {{"", "[::1]", ""}}},
      {"a:b:c", {{"", "a:b:c", ""}}},
      {"host:", {{"", "host", ""}}},
      {"https://", std::nullopt},
      {"   ", std::nullopt},
      {"/path", std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = ParseSite(c.text);
    ASSERT_EQ(s.has_value(), c.want.has_value()) << c.text;
    // Both sides may be empty here, and then there is nothing to compare.
    if (s) {
      EXPECT_EQ(std::tie(s->scheme, s->host, s->port), *c.want) << c.text;
    }
  }
}

// An entry covers a site when scheme, host and port all agree. A part the entry leaves out is
// filled from the site: "zm.example:443" covers the https address because 443 is that scheme's
// port, while ":8443" does not. Entries that make no sense are passed over without spoiling the
// rest of the list.
TEST(Sites, Covering) {
  struct Case {
    std::vector<std::string> list;
    std::string site;
    bool covered;
  } cases[] = {
      {{"https://*." + D}, "https://" + D, false},  // the wildcard leaves the domain itself out
      {{"https://*." + D}, "https://lk." + D, true},
      {{"https://*." + D}, "https://a.b." + D, true},
      {{"https://*." + D}, "http://lk." + D, false},
      {{D}, "https://" + D, true},  // no scheme, no port: the site's scheme's port
      {{"http://" + D}, "https://" + D, false},
      {{"https://" + D + ":443/"}, "https://" + D, true},
      {{"https://" + D + ":8443"}, "https://" + D, false},
      {{D + ":443"}, "https://" + D, true},
      {{"HTTPS://" + std::string("ZM.EXAMPLE")}, "https://" + D, true},
      {{"://", "garbage:1:2", "https://" + D}, "https://" + D, true},
      {{"https://x" + D}, "https://" + D, false},
      {{}, "https://" + D, false},
  };
  for (const auto& c : cases) {
    std::string list;
    for (const auto& e : c.list) list += e + " ";
    EXPECT_EQ(Covers(c.list, c.site), c.covered) << "[" << list << "] " << c.site;
  }
}

TEST(Sites, AddingAndRemoving) {
  auto [grown, added] = WithSites({"https://*." + D, "https://other.ru"}, kOwn);
  // The wildcard is already in the list, so only the bare domain counts as added; it goes to the
  // end and the old order stays.
  EXPECT_EQ(added, std::vector<std::string>{"https://" + D});
  EXPECT_EQ(grown, (std::vector<std::string>{"https://*." + D, "https://other.ru", "https://" + D}));
  // Only exact texts go, in any letter case, never entries that merely cover.
  EXPECT_EQ(WithoutSites({" HTTPS://ZM.EXAMPLE ", "https://*.zm.example", D, "https://zm.example/"}, {"https://zm.example"}),
            (std::vector<std::string>{"https://*.zm.example", D, "https://zm.example/"}));
}

// Two things are needed, the vendor's name in Russian or Latin letters and the words for a browser
// plug-in. Either one alone is not enough, and letter case does not matter.
TEST(Sites, PluginTitle) {
  EXPECT_TRUE(IsPluginTitle("КриптоПро ЭЦП Browser plug-in"));
  EXPECT_TRUE(IsPluginTitle("CRYPTOPRO Extension for CAdES Browser Plug-in 2.0"));
  EXPECT_FALSE(IsPluginTitle("КриптоПро CSP"));
  EXPECT_FALSE(IsPluginTitle("Other browser plug-in"));
}

// The plug-in's list and installation, kept here.
class MemorySites : public platform::TrustedSites {
 public:
  bool Supported() override { return supported; }
  bool Installed() override {
    // Counted so that tests can see whether a call reached the system or was answered from memory.
    ++installedAsked;
    return installed;
  }
  Result<std::vector<std::string>> Sites() override {
    // An empty text means success; a test sets one to make reads fail, and SaveSites treats
    // writeError the same way.
    if (!readError.empty()) return Fail(readError);
    return list;
  }
  Result<void> SaveSites(const std::vector<std::string>& l) override {
    // Returns before the assignment, so a failed write leaves the list as it was.
    if (!writeError.empty()) return Fail(writeError);
    list = l;
    return Ok();
  }

  bool supported = true, installed = true;
  int installedAsked = 0;
  std::string readError, writeError;
  std::vector<std::string> list;
};

// Joins a real configuration in a temporary directory, the in-memory list, a logger that collects
// its lines and a clock moved by hand. A new fixture is made for each test, so nothing carries
// over.
class TrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = config::Config::LoadFrom(dir / "config.json", {nullptr, "host"});
    // A fatal failure here also skips the test body, which would otherwise use a null
    // configuration.
    ASSERT_TRUE(c);
    cfg = std::move(*c);
    ASSERT_TRUE(cfg->Save());
    logger = std::make_shared<Logger>([this](std::string_view m) { lines.emplace_back(m); });
    // The clock reads the member at each call, so adding to now moves time for Trust at once.
    trust = std::make_unique<Trust>(cfg, logger, ops, kOwn, [this] { return now; });
  }
  // The three parts are the addresses recorded as ours, whether the question is decided, and
  // whether the user took them out.
  config::CryptoProTrust stored() { return cfg->Snapshot().CryptoPro; }

  // Declared first and so destroyed last, after the objects that work with the file inside it.
  testing::TempDir dir;
  std::shared_ptr<config::Config> cfg;
  std::shared_ptr<MemorySites> ops = std::make_shared<MemorySites>();
  std::vector<std::string> lines;
  LoggerPtr logger;
  MonoTime now = MonoTime{} + std::chrono::hours(1000);
  std::unique_ptr<Trust> trust;
};

TEST_F(TrustTest, StartAddsOnceAndUndoSticks) {
  ops->list = {"https://user.ru"};
  trust->Once();
  EXPECT_EQ(ops->list, (std::vector<std::string>{"https://user.ru", "https://*." + D, "https://" + D}));
  EXPECT_EQ(stored(), (config::CryptoProTrust{kOwn, true, false}));
  EXPECT_EQ(lines, std::vector<std::string>{"доверенные узлы КриптоПро: добавлены https://*." + D + ", https://" + D});
  // State reads in order: system supported, plug-in installed, our sites trusted, entries recorded
  // as ours, removed by the user.
  EXPECT_EQ(trust->Current(), (State{true, true, true, true, false}));

  // The user typed the same address in other letters: it stays; ours go.
  ops->list.push_back("HTTPS://ZM.EXAMPLE");
  auto removed = trust->Remove();
  ASSERT_TRUE(removed) << removed.error().Text();
  EXPECT_EQ(*removed, (State{true, true, false, false, true}));
  // Recorded addresses are matched without regard to letter case, so the upper-case copy goes with
  // them and only the foreign site is left.
  EXPECT_EQ(ops->list, (std::vector<std::string>{"https://user.ru"}));
  EXPECT_EQ(stored(), (config::CryptoProTrust{{}, true, true}));

  // Decided: later starts add nothing; the page may add them again by hand.
  trust->Once();
  EXPECT_EQ(ops->list, (std::vector<std::string>{"https://user.ru"}));
  auto added = trust->Add();
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, (State{true, true, true, true, false}));
  // Adding by hand also clears the mark left by the removal.
  EXPECT_EQ(stored(), (config::CryptoProTrust{kOwn, true, false}));
}

TEST_F(TrustTest, UsersOwnEntriesAreNeverRemoved) {
  ops->list = {"https://" + D, "https://*." + D};  // the user's, before us
  trust->Once();
  EXPECT_EQ(ops->list.size(), 2u);
  // Both sites were covered already, so nothing is recorded as ours, yet the question counts as
  // decided. Remove takes out only recorded addresses and so finds nothing to do.
  EXPECT_EQ(stored(), (config::CryptoProTrust{{}, true, false}));
  EXPECT_EQ(trust->Current(), (State{true, true, true, false, false}));
  ASSERT_TRUE(trust->Remove());
  EXPECT_EQ(ops->list.size(), 2u);
}

TEST_F(TrustTest, WildcardAloneGetsTheBareDomainAdded) {
  ops->list = {"https://*." + D};
  // The wildcard covers subdomains only, and trusted needs both of our sites covered.
  EXPECT_FALSE(trust->Current().trusted);
  ASSERT_TRUE(trust->Add());
  EXPECT_EQ(ops->list, (std::vector<std::string>{"https://*." + D, "https://" + D}));
  // Only what was really added is recorded; the user's wildcard must not be claimed, or a later
  // Remove would delete it.
  EXPECT_EQ(stored().Added, std::vector<std::string>{"https://" + D});
}

TEST_F(TrustTest, WithoutThePluginNothingIsDecided) {
  ops->installed = false;
  trust->Once();
  // Equal to the default, so the decision stays open for a later start.
  EXPECT_EQ(stored(), config::CryptoProTrust{});
  EXPECT_TRUE(ops->list.empty());
  // The list is evaluated from left to right: Add runs first, then Remove, and both must refuse.
  for (auto r : {trust->Add(), trust->Remove()}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrNotInstalled));
  }
  EXPECT_EQ(trust->Current(), (State{true, false, false, false, false}));
  // Installed later: the next start adds them.
  now += 60s;
  // The answer about the installation is kept for a minute; without the step of the clock the next
  // start would still see the plug-in as missing.
  ops->installed = true;
  trust->Once();
  EXPECT_EQ(stored().Added, kOwn);
}

TEST_F(TrustTest, UnsupportedSystemShowsOnlyTheDecision) {
  ops->supported = false;
  ASSERT_TRUE(cfg->SetCryptoProSites({}, true, true));
  EXPECT_EQ(trust->Current(), (State{false, false, false, false, true}));
  EXPECT_TRUE(trust->Add().error().Is(ErrNotInstalled));
  trust->Once();
  // An unsupported system is turned away before the installation is looked up.
  EXPECT_EQ(ops->installedAsked, 0);
}

TEST_F(TrustTest, InstallationIsAskedOnceAMinute) {
  for (int i = 0; i < 3; ++i) trust->Current();
  EXPECT_EQ(ops->installedAsked, 1);
  // At 59 s the kept answer still holds; the further second makes 60, and from there on it is
  // asked again.
  now += 59s;
  trust->Current();
  EXPECT_EQ(ops->installedAsked, 1);
  now += 1s;
  trust->Current();
  EXPECT_EQ(ops->installedAsked, 2);
}

TEST_F(TrustTest, AReadFailureIsLoggedOnceUntilItChanges) {
  ops->readError = "нет доступа";
  // A list that can't be read counts as not trusted, and repeating the same failure adds no log
  // line.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(trust->Current(), (State{true, true, false, false, false}));
  ops->readError = "другая беда";
  trust->Current();
  ops->readError.clear();
  trust->Current();
  ops->readError = "другая беда";
  trust->Current();
  // Six failed reads give three lines: one for the first text, one when it changes, and one after
  // a good read, which makes the same text news again.
  EXPECT_EQ(lines, (std::vector<std::string>{"доверенные узлы КриптоПро: не удалось прочитать список: нет доступа",
                                             "доверенные узлы КриптоПро: не удалось прочитать список: другая беда",
                                             "доверенные узлы КриптоПро: не удалось прочитать список: другая беда"}));
  auto r = trust->Remove();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Не удалось прочитать доверенные узлы КриптоПро: другая беда");
}

// A failed write leaves the entries named as ours; the next look forgets
// those the list does not hold.
TEST_F(TrustTest, FailedWriteIsForgottenOnTheNextLook) {
  ops->writeError = "только чтение";
  auto r = trust->Add();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Не удалось дописать доверенные узлы КриптоПро: записать список: только чтение");
  // The addresses are recorded although the write failed, but the question is not marked as
  // decided, so a later start may try again.
  EXPECT_EQ(stored(), (config::CryptoProTrust{kOwn, false, false}));
  EXPECT_EQ(trust->Current(), (State{true, true, false, false, false}));
  // Current changes the configuration here: it drops recorded addresses that the list lacks.
  EXPECT_EQ(stored(), config::CryptoProTrust{});
  trust->Once();  // still undecided: tried again, fails again, logged
  EXPECT_EQ(lines.back(),
            "доверенные узлы КриптоПро: не удалось дописать сайт Зенвира: записать список: только чтение");
}

TEST_F(TrustTest, AFailureInsideTheStartStepIsLogged) {
  class Throwing : public MemorySites {
    // Private here, yet still reached, because the call goes through the virtual function of the
    // base class.
    bool Installed() override { throw std::runtime_error("сломалось"); }
  };
  Trust t(cfg, logger, std::make_shared<Throwing>(), kOwn, [this] { return now; });
  // The exception must not leave Once; it ends as a log line and start-up can go on.
  t.Once();
  EXPECT_EQ(lines, std::vector<std::string>{"доверенные узлы КриптоПро: сбой: сломалось"});
}

}  // namespace
}  // namespace zm::cryptopro
