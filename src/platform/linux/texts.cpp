#include "platform/texts.hpp"

namespace zm::platform {

// On Linux the print queues are those of CUPS, not of Windows.
const UserTexts& Texts() {
  static const UserTexts texts{
      .jobDeletedFromQueue = "задание на «{}» удалили из очереди печати, на принтер оно не ушло",
      .queueSilent = "очередь печати не отвечает о задании на «{}»",
      .jobAborted = "система печати прервала задание на «{}» после ошибки принтера: проверьте принтер и напечатайте снова",
      .jobWithdrawn = ": задание снято с очереди печати",
      .jobLeftQueued = ": задание осталось в очереди печати, удалите его вручную, иначе потом выйдет лишняя этикетка",
  };
  return texts;
}

}  // namespace zm::platform
