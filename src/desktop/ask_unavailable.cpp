// Until the window exists: every Ask fails as on a computer without a display.
#include "desktop/prompt.hpp"

namespace zm::desktop {

boost::asio::awaitable<Result<Answer>> Ask(Prompt) { co_return Fail("нет дисплея: окно подтверждения не открыть"); }

bool IsRemoteSession() { return false; }

}  // namespace zm::desktop
