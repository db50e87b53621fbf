/*
 * Supplies the Russian wording for Windows as two constant tables, one of messages and one of page
 * captions. Each is built on the first call, which C++ makes thread-safe, and later calls return a
 * reference to the same object.
 */
#include "platform/texts.hpp"

namespace zm::platform {

const UserTexts& Texts() {
  // The first three texts take one {} argument each; the two that open with a colon continue
  // another sentence.
  static const UserTexts texts{
      .jobDeletedFromQueue = "задание на «{}» удалили из очереди Windows, на принтер оно не ушло",
      .queueSilent = "очередь Windows не отвечает о задании на «{}»",
      .jobAborted = "Windows прервал задание на «{}» после ошибки принтера: проверьте принтер и напечатайте снова",
      .jobWithdrawn = ": задание снято с очереди Windows",
      .jobLeftQueued = ": задание осталось в очереди Windows, удалите его вручную, иначе потом выйдет лишняя этикетка",
      .programNotReplaceable = "этому пользователю Windows нельзя менять файлы в папке программы: новую версию "
                               "установит установщик Мостина от имени администратора",
  };
  return texts;
}

const PageTexts& PageWords() {
  // The leading space of firewallAsk separates it from the text before it, so trimming it would
  // run two sentences together.
  static const PageTexts texts{
      .autostartSwitch = "запускать при входе в Windows",
      .autostartOn = "Мостин будет запускаться при входе в Windows",
      .noPrinters = "Принтеров не найдено. Проверьте, что принтер установлен в Windows, или добавьте сетевой.",
      .inSystem = "установлен в Windows",
      .alreadyInSystem = "Уже в Windows",
      .firewallWait = "Ждём ответа Windows…",
      .firewallAsk = " Если Windows спросит, пускать ли Мостин в сеть, нажмите «Разрешить доступ».",
      .firewallPasses = "Брандмауэр Windows пропускает ТСД из локальной сети.",
  };
  return texts;
}

}  // namespace zm::platform
