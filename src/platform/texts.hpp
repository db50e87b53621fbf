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
};

const UserTexts& Texts();

}  // namespace zm::platform
