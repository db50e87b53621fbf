/*
 * Checks the texts the tray shows to the user. StatusText turns the link state and the agent's
 * status into one line. CheckFromTray awaits an update check and passes its outcome to the logger
 * and to a notification callback, both of which are replaced here by lists.
 */
#include <gtest/gtest.h>

#include "agent/agent.hpp"
#include "app/tray_handlers.hpp"
#include "support/coro.hpp"

namespace zm::app {
namespace {

TEST(TrayStatus, FollowsTheBindingAndTheAgent) {
  // The rows fix the order of the checks. An unlinked device says so even when connected is true,
  // and a live connection hides an old error. Only when offline does an error text decide between
  // connecting and no link.
  struct Case {
    bool linked, connected;
    std::string lastError;
    int64_t printed;
    std::string want;
  } cases[] = {
      {false, true, "", 3, "Не подключён к кабинету"},
      {true, false, "", 0, "Подключение…"},
      {true, true, "", 7, "В сети · напечатано 7"},
      {true, true, "старая ошибка", 7, "В сети · напечатано 7"},
      {true, false, "Сервер не отвечает", 7, "Нет связи с кабинетом"},
  };
  for (const auto& c : cases) {
    agent::Status s;
    s.Connected = c.connected;
    s.LastError = c.lastError;
    s.Printed = c.printed;
    EXPECT_EQ(StatusText(c.linked, s), c.want);
  }
}

// The tray's update check: the log line of old, and the same outcome told in
// a desktop notification.
TEST(TrayUpdateCheck, LogsAndNotifiesTheOutcome) {
  struct Case {
    Result<std::string> outcome;
    std::string logged, told;
  } cases[] = {
      {"У вас последняя версия 1.5.0", "обновление: У вас последняя версия 1.5.0", "У вас последняя версия 1.5.0"},
      {Fail("манифест обновлений: 404 Not Found"), "обновление: манифест обновлений: 404 Not Found",
       "Не удалось проверить обновления: манифест обновлений: 404 Not Found"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> log;
    std::vector<std::pair<std::string, std::string>> told;
    auto logger = std::make_shared<Logger>([&](std::string_view m) { log.emplace_back(m); });
    // The outcome lives in the closure and not in the coroutine's frame, so check has to outlive
    // the run below.
    CheckUpdateFunc check = [outcome = c.outcome](ScopePtr) -> boost::asio::awaitable<Result<std::string>> {
      co_return outcome;
    };
    boost::asio::io_context ioc;
    testing::RunCoro(ioc, CheckFromTray(check, Scope::Make(), logger, [&](const std::string& t, const std::string& x) {
                       told.emplace_back(t, x);
                     }));
    EXPECT_EQ(log, std::vector<std::string>{c.logged});
    // One notification is expected per check, under the same title for success and failure; only
    // the body differs.
    EXPECT_EQ(told, (std::vector<std::pair<std::string, std::string>>{{"Проверка обновлений", c.told}}));
  }
}

}  // namespace
}  // namespace zm::app
