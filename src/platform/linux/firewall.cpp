// On Linux the program runs as a user and cannot open ports in the system's
// firewall; it tells the user which ports to open.
#include "platform/firewall.hpp"

#include <fmt/format.h>

namespace zm::platform {

bool FirewallSupported() { return false; }

Result<void> AllowFirewall(int firstPort, int lastPort) {
  std::string ports = firstPort < lastPort ? fmt::format("{}–{}", firstPort, lastPort) : fmt::format("{}", firstPort);
  return Fail(fmt::format(
      "Мостин работает от имени пользователя и не может сам открыть порт в брандмауэре системы. "
      "Если брандмауэр включён, попросите администратора открыть входящие TCP-порты {} для локальной сети",
      ports));
}

Result<bool> FirewallRuleExists() { return Fail("правило брандмауэра не прочитано: в этой системе Мостин его не ставит"); }

}  // namespace zm::platform
