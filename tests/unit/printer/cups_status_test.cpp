#include <gtest/gtest.h>

#include "platform/linux/cups_status.hpp"

namespace zm::platform::linux_impl {
namespace {

TEST(CupsStatus, JobStates) {
  struct Case {
    CupsJob job;
    uint32_t want;
  } cases[] = {
      {{.state = JobPending}, 0},
      {{.state = JobHeld}, JobStatus::Paused},
      // Still connecting to the device: no progress yet.
      {{.state = JobProcessing}, 0},
      {{.state = JobProcessing, .sheets = 1}, JobStatus::Printing},
      {{.state = JobProcessing, .impressions = 2}, JobStatus::Printing},
      {{.state = JobProcessing, .reasons = {"processing-to-stop-point"}, .sheets = 1},
       JobStatus::Printing | JobStatus::Deleting},
      {{.state = JobStopped, .reasons = {"job-stopped"}}, JobStatus::Error},
      {{.state = JobStopped, .reasons = {"document-format-error"}}, JobStatus::BlockedDevQ},
      {{.state = JobCanceled}, JobStatus::Deleted},
      {{.state = JobAborted}, JobStatus::Deleted | JobStatus::Error},
      {{.state = JobCompleted, .sheets = 1}, JobStatus::Printed | JobStatus::Complete},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job.state);
    EXPECT_EQ(JobStatusBits(c.job), c.want);
  }
}

TEST(CupsStatus, PrinterStates) {
  struct Case {
    int state;
    std::vector<std::string> reasons;
    bool accepting;
    uint32_t status, attributes;
  } cases[] = {
      {PrinterIdle, {"none"}, true, 0, 0},
      {PrinterStopped, {"paused"}, true, PrinterStatus::Paused, 0},
      {PrinterProcessing, {"offline-report"}, true, PrinterStatus::Offline, 0},
      {PrinterIdle, {"media-empty-error", "cover-open-warning"}, true, PrinterStatus::PaperOut | PrinterStatus::DoorOpen, 0},
      {PrinterIdle, {"media-needed"}, true, PrinterStatus::PaperOut, 0},
      {PrinterIdle, {"media-jam-error"}, true, PrinterStatus::Error, 0},
      // Reports and warnings that name no known fault are not errors.
      {PrinterProcessing, {"connecting-to-device", "toner-low-warning", "cups-waiting-for-job-completed"}, true, 0, 0},
      {PrinterIdle, {"none"}, false, 0, PrinterAttribute::WorkOffline},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reasons.front());
    SpoolState s = PrinterStateBits(c.state, c.reasons, c.accepting);
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.attributes, c.attributes);
  }
}

TEST(CupsStatus, DeviceURIs) {
  EXPECT_EQ(SanitizeDeviceURI("ipp://user:secret@10.0.0.9/ipp/print"), "ipp://user@10.0.0.9/ipp/print");
  EXPECT_EQ(SanitizeDeviceURI("smb://dom:p%40ss@srv/q"), "smb://dom@srv/q");
  EXPECT_EQ(SanitizeDeviceURI("socket://192.168.1.50:9100"), "socket://192.168.1.50:9100");
  EXPECT_EQ(SanitizeDeviceURI("serial:/dev/ttyS0?baud=9600"), "serial:/dev/ttyS0?baud=9600");

  EXPECT_EQ(PortDescription("usb://MERTECH/TLP100T?serial=A1"), "MERTECH TLP100T");
  EXPECT_EQ(PortDescription("usb://Zebra%20Technologies/ZTC%20GK420d?serial=1"), "Zebra Technologies ZTC GK420d");
  EXPECT_EQ(PortDescription("socket://192.168.1.50:9100"), "");
}

}  // namespace
}  // namespace zm::platform::linux_impl
