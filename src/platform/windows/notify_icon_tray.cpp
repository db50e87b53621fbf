// The notification-area icon is not shown in this build: the program runs
// without one, as it does without a desktop.
#include "platform/tray.hpp"

namespace zm::platform {

Result<std::unique_ptr<Tray>> OpenTray(TraySpec) {
  return Fail("значка в области уведомлений в этой сборке для Windows пока нет");
}

}  // namespace zm::platform
