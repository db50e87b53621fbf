// The system's print spooler: its queues, RAW jobs on a queue, the queue's job
// list and printer state, and cancelling a job. Every call blocks; callers run
// them off the I/O threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace zm::platform {

// Job status bits as the job watch reads them; each spooler maps its own
// job states onto these.
struct JobStatus {
  static constexpr uint32_t Paused = 0x1;
  static constexpr uint32_t Error = 0x2;
  static constexpr uint32_t Deleting = 0x4;
  static constexpr uint32_t Printing = 0x10;
  static constexpr uint32_t Offline = 0x20;
  static constexpr uint32_t PaperOut = 0x40;
  static constexpr uint32_t Printed = 0x80;
  static constexpr uint32_t Deleted = 0x100;
  static constexpr uint32_t BlockedDevQ = 0x200;
  static constexpr uint32_t UserIntervention = 0x400;
  static constexpr uint32_t Complete = 0x1000;
  // Deleted together with Error: the spooler itself gave up on the job after a
  // fault (a Windows queue keeps such a job; CUPS aborts it).
  static constexpr uint32_t Aborted = Deleted | Error;
  // Any of these keeps a printing job from printing cleanly.
  static constexpr uint32_t Trouble = Paused | Error | Offline | PaperOut | BlockedDevQ | UserIntervention;
};

// Printer status and attribute bits, likewise.
struct PrinterStatus {
  static constexpr uint32_t Paused = 0x1;
  static constexpr uint32_t Error = 0x2;
  static constexpr uint32_t PaperOut = 0x10;
  static constexpr uint32_t Offline = 0x80;
  static constexpr uint32_t NotAvailable = 0x1000;
  static constexpr uint32_t UserIntervention = 0x100000;
  static constexpr uint32_t DoorOpen = 0x400000;
};
struct PrinterAttribute {
  static constexpr uint32_t WorkOffline = 0x400;
};

// One queue as the spooler lists it.
struct SpoolerQueue {
  std::string name;    // as the spooler gives it
  std::string driver;  // driver or make and model
  std::string port;    // port name or device address
};

struct SpoolJob {
  uint32_t ID = 0;
  uint32_t Status = 0;  // JobStatus bits
  bool operator==(const SpoolJob&) const = default;
};

struct SpoolState {
  uint32_t status = 0;      // PrinterStatus bits
  uint32_t attributes = 0;  // PrinterAttribute bits
};

// One open queue. Not shared between threads at once.
class SpoolQueue {
 public:
  virtual ~SpoolQueue() = default;
  // Sends data unchanged as one RAW job; returns its job id.
  virtual Result<uint32_t> Submit(std::string_view data) = 0;
  // The queue's jobs in queue order.
  virtual Result<std::vector<SpoolJob>> Jobs() = 0;
  // One job by id, none when the spooler no longer holds it. A job looked up
  // here is listed from then on as one submitted here is (for a job an
  // earlier run of the program handed over).
  virtual Result<std::optional<SpoolJob>> Job(uint32_t id) = 0;
  virtual Result<SpoolState> State() = 0;
  // Deletes the job (not pauses it).
  virtual Result<void> Cancel(uint32_t id) = 0;
  virtual void Close() = 0;
};

class Spooler {
 public:
  virtual ~Spooler() = default;
  // The queues of this user, in the spooler's order; no spooler running is
  // an empty list.
  virtual Result<std::vector<SpoolerQueue>> Queues() = 0;
  // Port name to its description (for a USB port, the model the device
  // announces).
  virtual Result<std::map<std::string, std::string>> PortDescriptions() = 0;
  virtual Result<std::unique_ptr<SpoolQueue>> Open(const std::string& name) = 0;
};

// The system's spooler, as configured for this process when called.
std::shared_ptr<Spooler> SystemSpooler();

}  // namespace zm::platform
