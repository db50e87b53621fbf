// The few user texts that name the system's own service (the print queue on
// Windows is «очереди Windows»); each platform keeps its wording in one table.
#pragma once

#include <string_view>

namespace zm::platform {

struct UserTexts {
  // Printer name as the one argument.
  std::string_view jobDeletedFromQueue;  // the job was deleted before it reached the printer
  std::string_view queueSilent;          // the queue gave no job list for too long
  std::string_view jobAborted;           // the spooler gave up on the job after a fault
  // Appended to a cause.
  std::string_view jobWithdrawn;  // the job was taken off the queue
  std::string_view jobLeftQueued;  // taking it off failed and it is still queued
  // After the program file's path: why this user may not replace it.
  std::string_view programNotReplaceable;
};

const UserTexts& Texts();

// Words of the settings page that name the system at work (where autostart
// happens, who installs printers, whose firewall asks); the page takes them
// from the status answer so one page serves every build.
struct PageTexts {
  std::string_view autostartSwitch;  // the switch's label
  std::string_view autostartOn;      // after switching it on
  std::string_view noPrinters;       // the empty printer list
  std::string_view inSystem;         // a found device a system queue prints to
  std::string_view alreadyInSystem;  // its action
  std::string_view firewallWait;     // while the firewall rule is being put in place
  std::string_view firewallAsk;      // what to answer when the system asks
  std::string_view firewallPasses;   // the rule is in place
};

const PageTexts& PageWords();

}  // namespace zm::platform
