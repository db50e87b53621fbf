// The confirmation window is not shown in this build: asking fails, and
// linking falls back to the code.
#include "platform/window.hpp"

namespace zm::platform {

Result<std::unique_ptr<Window>> OpenWindow(const WindowSpec&) {
  return Fail("окна подтверждения в этой сборке для Windows пока нет");
}

}  // namespace zm::platform
