// The station's firewall rule is not put in place in this build.
#include "platform/firewall.hpp"

namespace zm::platform {

bool FirewallSupported() { return false; }

Result<void> AllowFirewall(int, int) {
  return Fail("правило брандмауэра не поставлено: в этой сборке для Windows Мостин его пока не ставит");
}

Result<bool> FirewallRuleExists() {
  return Fail("правило брандмауэра не прочитано: в этой сборке для Windows Мостин его пока не читает");
}

}  // namespace zm::platform
