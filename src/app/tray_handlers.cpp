/*
 * Words the agent's state for the tray and reports the outcome of an update check.
 */
#include "app/tray_handlers.hpp"

#include "agent/agent.hpp"

namespace zm::app {

std::string StatusText(bool linked, const agent::Status& s) {
  if (!linked) return "Не подключён к кабинету";
  // Tested before LastError, so an error left from earlier does not hide a working connection.
  if (s.Connected) return fmt::format("В сети · напечатано {}", s.Printed);
  if (!s.LastError.empty()) return "Нет связи с кабинетом";
  return "Подключение…";
}

boost::asio::awaitable<void> CheckFromTray(CheckUpdateFunc check, ScopePtr scope, LoggerPtr logger, NotifyFunc notify) {
  auto op = check(scope);
  auto r = co_await std::move(op);
  if (r) logger->Printf("обновление: {}", *r);
  else logger->Printf("обновление: {}", r.error());
  // notify may be empty; the outcome is in the log either way.
  if (notify) notify("Проверка обновлений", r ? *r : fmt::format("Не удалось проверить обновления: {}", r.error()));
}

}  // namespace zm::app
