// How CUPS describes queues, jobs and printers, in the terms the job watch
// reads (platform/spooler.hpp). The whole mapping is here:
//
// Queue: name = printer-name; driver = printer-make-and-model; port =
// device-uri without any password. A USB device URI (usb://Make/Model?serial=)
// is built by CUPS from what the device announces, so its port description is
// "Make Model"; other ports have none.
//
// Job state (IPP job-state and job-state-reasons):
//   pending                → no bits (waiting its turn)
//   held                   → Paused
//   processing             → Printing once the backend reached the device
//                            (CUPS backends count the first sheet when they
//                            have opened or connected to it); before that no
//                            bits, so a printer that never takes the job shows
//                            no progress
//     + processing-to-stop-point (being cancelled) → Deleting
//   stopped                → Error; BlockedDevQ when the reasons say the
//                            document cannot be processed
//   canceled               → Deleted
//   aborted                → Deleted | Error (the scheduler gave up on it)
//   completed              → Printed | Complete
//
// Printer (printer-state, printer-state-reasons with their -report, -warning,
// -error suffixes, printer-is-accepting-jobs):
//   stopped                               → Paused
//   offline, shutdown, timed-out          → Offline
//   media-empty, media-needed             → PaperOut
//   door-open, cover-open, interlock-open → DoorOpen
//   any other reason ending in -error     → Error
//   not accepting jobs                    → attribute WorkOffline
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/spooler.hpp"

namespace zm::platform::linux_impl {

// IPP job-state and printer-state values.
enum : int { JobPending = 3, JobHeld = 4, JobProcessing = 5, JobStopped = 6, JobCanceled = 7, JobAborted = 8, JobCompleted = 9 };
enum : int { PrinterIdle = 3, PrinterProcessing = 4, PrinterStopped = 5 };

struct CupsJob {
  int id = 0;
  int state = 0;
  std::vector<std::string> reasons;
  int sheets = 0;       // job-media-sheets-completed
  int impressions = 0;  // job-impressions-completed
};

uint32_t JobStatusBits(const CupsJob& job);
bool IsFinished(int jobState);
SpoolState PrinterStateBits(int state, const std::vector<std::string>& reasons, bool accepting);

// The device URI with the password of its user part removed.
std::string SanitizeDeviceURI(std::string_view uri);
// "Make Model" for a USB device URI; empty for other ports.
std::string PortDescription(std::string_view uri);

}  // namespace zm::platform::linux_impl
