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
      .programNotReplaceable = "Мостин установлен пакетом системы, его обновляет менеджер пакетов",
  };
  return texts;
}

// Autostart is the desktop session's, printers are CUPS queues, and no
// system dialog asks about the firewall.
const PageTexts& PageWords() {
  static const PageTexts texts{
      .autostartSwitch = "запускать при входе в систему",
      .autostartOn = "Мостин будет запускаться при входе в систему",
      .noPrinters = "Принтеров не найдено. Проверьте, что принтер добавлен в очереди печати, или добавьте сетевой.",
      .inSystem = "есть в очередях печати",
      .alreadyInSystem = "Уже в очередях печати",
      .firewallWait = "Ждём ответа системы…",
      .firewallAsk = " Если на компьютере включён брандмауэр, он должен пропускать входящие подключения Мостина.",
      .firewallPasses = "Брандмауэр пропускает ТСД из локальной сети.",
  };
  return texts;
}

}  // namespace zm::platform
