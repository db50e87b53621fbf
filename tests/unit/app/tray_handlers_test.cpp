#include <gtest/gtest.h>

#include "agent/agent.hpp"
#include "app/tray_handlers.hpp"

namespace zm::app {
namespace {

TEST(TrayStatus, FollowsTheBindingAndTheAgent) {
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

}  // namespace
}  // namespace zm::app
