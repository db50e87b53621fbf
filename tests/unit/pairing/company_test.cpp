// The company number filled in for a binding that lacks it.
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "support/coro.hpp"

namespace zm::pairing {
namespace {

using namespace testing;

// Passed by pointer to lookUp, so a test can change the answer between calls and read the count
// afterwards.
struct Lookup {
  Result<api::CompanyInfo> answer = api::CompanyInfo{42, "ООО «Ромашка»", "7701234567"};
  std::function<void()> during;  // runs while the server is asked
  int calls = 0;
};

asio::awaitable<Result<api::CompanyInfo>> lookUp(Lookup* l) {
  ++l->calls;
  // Runs before the answer is handed back, so the configuration can change while RememberCompany
  // is still waiting for it.
  if (l->during) l->during();
  co_return l->answer;
}

// Ends the loop at its rounds-th pause.
asio::awaitable<bool> pause(std::vector<Duration>* pauses, size_t rounds, Duration d) {
  // The pause is recorded before the comparison: with rounds = 1 the first pause already returns
  // false, with 5 the fifth does. No real time passes.
  pauses->push_back(d);
  co_return pauses->size() < rounds;
}

TEST(RememberCompany, FillsTheNumberOnceTheBindingHasNone) {
  struct Case {
    std::string name;
    bool linked;
    // A nonzero id means that there is nothing to look up: the "already known" case expects zero
    // calls.
    int64_t known;  // the configuration's company id
    Result<api::CompanyInfo> answer;
    std::function<void(config::Config&)> during;
    int calls;
    int64_t id;
    std::string company, inn, logged;
  };
  // Both hooks change the binding during the lookup. The answer then belongs to a binding that is
  // gone, so neither its number nor its name may be stored.
  auto relinked = [](config::Config& c) { c.Update([](config::Data& d) { d.DeviceID = "dev-2"; }); };
  auto unlinked = [](config::Config& c) { c.Update([](config::Data& d) { d.SecretToken.clear(); }); };
  // An "x" or "y" in the configuration would mean that an answer was stored when it should have
  // been ignored. A number of 0 stores nothing, name included. With a number but empty texts, the
  // old name stays while the INN is overwritten with the empty one.
  const std::vector<Case> cases = {
      {"filled", true, 0, api::CompanyInfo{42, "ООО «Ромашка»", "7701234567"}, {}, 1, 42, "ООО «Ромашка»", "7701234567", ""},
      {"no name keeps the old one", true, 0, api::CompanyInfo{42, "", ""}, {}, 1, 42, "ООО «Старое»", "", ""},
      {"already known", true, 5, api::CompanyInfo{42, "x", "y"}, {}, 0, 5, "ООО «Старое»", "1", ""},
      {"not linked", false, 0, api::CompanyInfo{42, "x", "y"}, {}, 0, 0, "ООО «Старое»", "1", ""},
      {"server knows no number", true, 0, api::CompanyInfo{0, "x", "y"}, {}, 1, 0, "ООО «Старое»", "1", ""},
      {"relinked meanwhile", true, 0, api::CompanyInfo{42, "x", "y"}, relinked, 1, 0, "ООО «Старое»", "1", ""},
      {"unlinked meanwhile", true, 0, api::CompanyInfo{42, "x", "y"}, unlinked, 1, 0, "ООО «Старое»", "1", ""},
      {"error", true, 0, Fail(Error("сервер недоступен")), {}, 1, 0, "ООО «Старое»", "1",
       "номер компании не получен: сервер недоступен"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zm::testing::TempDir dir;
    auto cfg = std::make_shared<config::Config>(dir / "config.json", Plain());
    cfg->Update([&](config::Data& d) {
      d.Server = "https://api.example.test";
      d.DeviceID = "dev-1";
      d.SecretToken = c.linked ? "secret" : "";
      d.CompanyName = "ООО «Старое»";
      d.CompanyINN = "1";
      d.CompanyID = c.known;
    });
    // Binds the case's hook to this round's configuration; a case without a hook gets an empty
    // function, which lookUp skips.
    Lookup lookup{c.answer, c.during ? std::function<void()>([&] { c.during(*cfg); }) : nullptr};
    std::vector<std::string> logs;
    auto logger = std::make_shared<Logger>([&](std::string_view m) { logs.emplace_back(m); });
    std::vector<Duration> pauses;
    asio::io_context ioc;
    zm::testing::RunCoro(ioc, RememberCompany(Scope::Make(), cfg, [&](ScopePtr) { return lookUp(&lookup); }, logger,
                                              [&](ScopePtr, Duration d) { return pause(&pauses, 1, d); }));
    // Cases that ask nothing pause as well: being unlinked or already known does not end the loop.
    EXPECT_EQ(pauses, std::vector<Duration>{60s});  // asked at once, then a minute's pause
    EXPECT_EQ(lookup.calls, c.calls);
    config::Data d = cfg->Snapshot();
    EXPECT_EQ(d.CompanyID, c.id);
    EXPECT_EQ(d.CompanyName, c.company);
    EXPECT_EQ(d.CompanyINN, c.inn);
    // Setting up the configuration and the hooks must not create the file: "relinked meanwhile"
    // expects none. Its existence therefore shows that RememberCompany saved, which is expected
    // just when the id changed.
    bool saved = std::filesystem::exists(dir / "config.json");
    EXPECT_EQ(saved, c.id != c.known);
    if (c.logged.empty())
      EXPECT_TRUE(logs.empty()) << logs.front();
    else
      EXPECT_EQ(logs, std::vector<std::string>{c.logged});
  }
}

TEST(RememberCompany, AsksEveryMinuteUntilTheNumberIsKnown) {
  zm::testing::TempDir dir;
  auto cfg = std::make_shared<config::Config>(dir / "config.json", Plain());
  cfg->Update([](config::Data& d) {
    d.Server = "https://api.example.test";
    d.SecretToken = "secret";
  });
  Lookup lookup{Fail(Error("сервер недоступен"))};
  std::vector<Duration> pauses;
  asio::io_context ioc;
  auto company = [&](ScopePtr) {
    // calls still holds the count of finished lookups here: at 0 and 1 the failure stands, and at
    // 2 the answer is swapped just before the third lookup.
    if (lookup.calls == 2) lookup.answer = api::CompanyInfo{42, "ООО «Ромашка»", "7701234567"};
    return lookUp(&lookup);
  };
  // The logger is null, so the two failed lookups also show that errors are tolerated without one.
  zm::testing::RunCoro(ioc, RememberCompany(Scope::Make(), cfg, company, nullptr,
                                            [&](ScopePtr, Duration d) { return pause(&pauses, 5, d); }));
  // Five pauses against three lookups: the loop keeps its one-minute pace after the number is
  // known and ends because the fifth pause returns false.
  EXPECT_EQ(pauses, std::vector<Duration>(5, 60s));
  EXPECT_EQ(lookup.calls, 3);  // the third answer had the number; no more asking
  EXPECT_EQ(cfg->Snapshot().CompanyID, 42);
}

}  // namespace
}  // namespace zm::pairing
