/*
 * Checks how a log report is put together and delivered. A Report is rendered as text, as a
 * summary line and as a website form; Deliver then offers it to two optional senders, the cabinet
 * and the website, and turns their results into one message or one error. The last test drives the
 * whole path through MakeSendLogs with a real config and recording callbacks. Coroutines run to
 * completion through RunCoro on a local io_context, so results can be checked right after each
 * call.
 */
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "config/config.hpp"
#include "platform/system.hpp"
#include "support/coro.hpp"
#include "support/support.hpp"
#include "support/temp_dir.hpp"

namespace zm::support {
namespace {

namespace asio = boost::asio;
using zm::testing::RunCoro;

Report sample(std::string comment) {
  return {.Version = "1.5.0",
          .Computer = "Склад-1, linux/amd64",
          .DeviceID = "0123456789abcdef0123456789abcdef",
          .Comment = std::move(comment),
          .Log = "2026/12/15 10:00:00 Зенвир Мостин 1.5.0 запущен\n"};
}

TEST(Report, TextAndSummary) {
  // The comment is trimmed at both ends before printing, so its trailing newline adds no extra
  // empty line. The one empty line left separates the header from the log.
  EXPECT_EQ(sample("  не печатает\n").Text(),
            "Версия программы: 1.5.0\n"
            "Компьютер: Склад-1, linux/amd64 (Зенвир Мостин)\n"
            "ID устройства: 0123456789abcdef0123456789abcdef\n"
            "Комментарий: не печатает\n"
            "\n"
            "2026/12/15 10:00:00 Зенвир Мостин 1.5.0 запущен\n");
  // Blanks alone are no comment.
  EXPECT_EQ(sample(" \t\u00a0").Text(),
            "Версия программы: 1.5.0\n"
            "Компьютер: Склад-1, linux/amd64 (Зенвир Мостин)\n"
            "ID устройства: 0123456789abcdef0123456789abcdef\n"
            "\n"
            "2026/12/15 10:00:00 Зенвир Мостин 1.5.0 запущен\n");
  EXPECT_EQ(sample("").Summary(),
            "Журнал Зенвир Мостин с компьютера «Склад-1, linux/amd64», deviceId = 0123456789abcdef0123456789abcdef, "
            "версия 1.5.0");
}

TEST(Report, FormBodyAsTheWebsiteReadsIt) {
  const std::string key = "00112233445566778899aabbccddeeff";
  // Fields are encoded in order of their names, not in the form's own order: log is the last field
  // of the form checked below, yet scan_mode follows it here. The comment travels inside the log
  // field, ahead of the log and parted from it by an empty line.
  EXPECT_EQ(net::EncodeQuery(sample("не печатает & всё").Form(key)),
            "action=zm_tsd_log"
            "&app_version=1.5.0"
            "&device=%D0%A1%D0%BA%D0%BB%D0%B0%D0%B4-1%2C+linux%2Famd64"
            "&device_id=0123456789abcdef0123456789abcdef"
            "&device_type=%D0%97%D0%B5%D0%BD%D0%B2%D0%B8%D1%80+%D0%9C%D0%BE%D1%81%D1%82%D0%B8%D0%BD"
            "&key=00112233445566778899aabbccddeeff"
            "&log=%D0%9A%D0%BE%D0%BC%D0%BC%D0%B5%D0%BD%D1%82%D0%B0%D1%80%D0%B8%D0%B9%3A+"
            "%D0%BD%D0%B5+%D0%BF%D0%B5%D1%87%D0%B0%D1%82%D0%B0%D0%B5%D1%82+%26+%D0%B2%D1%81%D1%91%0A%0A"
            "2026%2F12%2F15+10%3A00%3A00+%D0%97%D0%B5%D0%BD%D0%B2%D0%B8%D1%80+%D0%9C%D0%BE%D1%81%D1%82%D0%B8%D0%BD"
            "+1.5.0+%D0%B7%D0%B0%D0%BF%D1%83%D1%89%D0%B5%D0%BD%0A"
            "&scan_mode=%E2%80%94");
  // Without a comment the log goes bare.
  auto form = sample("   ").Form(key);
  EXPECT_EQ(form.back(), (std::pair<std::string, std::string>{"log", sample("").Log}));
}

// A sender that answers as told and remembers what it was given.
Sender fake(std::optional<std::string> failure, std::vector<Report>* seen) {
  // The lambda is itself a coroutine, so its captures live in the closure and not in the coroutine
  // frame. The closure that was called, and the vector behind seen, must outlive the awaitable.
  return [failure, seen](ScopePtr, Report r) -> asio::awaitable<Result<void>> {
    // Recorded before the failure is returned, so the count shows attempts, not successes.
    seen->push_back(std::move(r));
    if (failure) co_return Fail(Error(*failure));
    co_return Ok();
  };
}

TEST(Deliver, SaysWhereTheLogArrivedOrWhyNot) {
  const std::string cabinetDown = "сервер недоступен: dial tcp: connection refused";
  const std::string siteRefused = "сайт не принял журнал (200): OK";
  // A row expects either a message or an error, and the other stays empty. One arrival is enough
  // for success, and the message then names just the paths that worked; the reasons are joined,
  // cabinet first, when nothing arrived.
  struct Case {
    const char* name;
    bool cabinet, site;
    std::optional<std::string> cabinetFails, siteFails;
    std::string message, error;
  } cases[] = {
      {"both arrive", true, true, {}, {}, "Журнал отправлен в поддержку в кабинет и на сайт", ""},
      {"not linked", false, true, {}, {}, "Журнал отправлен в поддержку на сайт", ""},
      {"no website", true, false, {}, {}, "Журнал отправлен в поддержку в кабинет", ""},
      {"cabinet fails", true, true, cabinetDown, {}, "Журнал отправлен в поддержку на сайт", ""},
      {"website fails", true, true, {}, siteRefused, "Журнал отправлен в поддержку в кабинет", ""},
      {"both fail", true, true, cabinetDown, siteRefused, "", "кабинет: " + cabinetDown + "; сайт: " + siteRefused},
      {"only path fails", false, true, {}, siteRefused, "", "сайт: " + siteRefused},
      {"nowhere to send", false, false, {}, {}, "", "некуда отправлять журнал"},
  };
  for (const auto& c : cases) {
    asio::io_context ioc;
    std::vector<Report> cabinetSeen, siteSeen;
    // An empty Sender stands for a path that is not available, which differs from one that was
    // tried and failed: it adds no reason to the error.
    Sender cabinet = c.cabinet ? fake(c.cabinetFails, &cabinetSeen) : Sender();
    Sender site = c.site ? fake(c.siteFails, &siteSeen) : Sender();
    auto r = RunCoro(ioc, Deliver(nullptr, cabinet, site, sample("")));
    EXPECT_EQ(r ? *r : "", c.message) << c.name;
    EXPECT_EQ(r ? "" : r.error().Text(), c.error) << c.name;
    // A failure on one path never keeps the other from being tried.
    EXPECT_EQ(cabinetSeen.size(), c.cabinet ? 1u : 0u) << c.name;
    EXPECT_EQ(siteSeen.size(), c.site ? 1u : 0u) << c.name;
  }
}

TEST(SendLogs, TheCabinetOnlyWhenLinkedWithTheReportAsTheIssue) {
  testing::TempDir dir;
  auto cfg = std::make_shared<config::Config>(dir / "config.json", config::Environment{});
  // The device and server are known but SecretToken is not set, and that alone makes this config
  // unlinked for the first call.
  cfg->Update([](config::Data& d) {
    d.DeviceID = "dev-1";
    d.DeviceName = "Склад-1";
    d.Server = "https://api.example.test";
  });
  // The callbacks below hold these vectors by reference, so they are declared before deps and send
  // and outlive both.
  std::vector<std::pair<std::string, std::string>> issues;
  std::vector<size_t> tails;
  std::vector<std::string> logs;
  SendLogsDeps deps{.Config = cfg,
                    .LogTail =
                        [&](size_t n) {
                          tails.push_back(n);
                          return std::string("строка журнала\n");
                        },
                    .CreateIssue = [&](ScopePtr, std::string title, std::string body) -> asio::awaitable<Result<void>> {
                      issues.emplace_back(std::move(title), std::move(body));
                      co_return Ok();
                    },
                    .Logger = std::make_shared<Logger>([&](std::string_view m) { logs.emplace_back(m); })};
  // The same send function serves both calls, with the config changed in between. It passes only
  // if the link state is read at each call, not once when the function is made.
  auto send = MakeSendLogs(deps);
  asio::io_context ioc;

  auto unlinked = RunCoro(ioc, send(nullptr, "проверка"));
  ASSERT_FALSE(unlinked);
  EXPECT_EQ(unlinked.error().Text(), "некуда отправлять журнал");
  // Without a link the issue callback must not be called at all; an error text alone would not
  // prove that.
  EXPECT_TRUE(issues.empty());

  cfg->Update([](config::Data& d) { d.SecretToken = "secret"; });
  auto linked = RunCoro(ioc, send(nullptr, "проверка"));
  ASSERT_TRUE(linked) << linked.error().Text();
  EXPECT_EQ(*linked, "Журнал отправлен в поддержку в кабинет");
  // Built from the platform's own words, so the expected text holds on whichever system runs the
  // test.
  std::string computer = "Склад-1, " + platform::OSWord() + "/" + platform::ArchWord();
  ASSERT_EQ(issues.size(), 1u);
  // The issue's title is the report's summary and its body the report's text, with the tail of the
  // log at the end.
  EXPECT_EQ(issues[0].first, "Журнал Зенвир Мостин с компьютера «" + computer + "», deviceId = dev-1, версия 1.5.0");
  EXPECT_EQ(issues[0].second, "Версия программы: 1.5.0\nКомпьютер: " + computer +
                                  " (Зенвир Мостин)\nID устройства: dev-1\nКомментарий: проверка\n\nстрока журнала\n");
  // Two entries for two calls: the log tail is read even when there turns out to be nowhere to
  // send it, and 65536 is asked for each time.
  EXPECT_EQ(tails, (std::vector<size_t>{65536, 65536}));
  // Both outcomes are logged. The failure gets a prefix before its reason, while a success is
  // logged in the words the caller receives.
  EXPECT_EQ(logs, (std::vector<std::string>{"журнал в поддержку не отправлен: некуда отправлять журнал",
                                            "Журнал отправлен в поддержку в кабинет"}));
}

}  // namespace
}  // namespace zm::support
