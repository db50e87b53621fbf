// The Windows spooler reached through winspool's wide entry points. They are
// gathered here so a test can answer in the spooler's place with the job
// sequences a real spooler gives (Wine's own job list is empty).
#pragma once

#include <windows.h>
#include <winspool.h>

#include <memory>

#include "platform/spooler.hpp"

namespace zm::platform::windows_impl {

struct WinspoolCalls {
  decltype(&::EnumPrintersW) enumPrinters = ::EnumPrintersW;
  decltype(&::EnumPortsW) enumPorts = ::EnumPortsW;
  decltype(&::OpenPrinterW) openPrinter = ::OpenPrinterW;
  decltype(&::ClosePrinter) closePrinter = ::ClosePrinter;
  decltype(&::StartDocPrinterW) startDocPrinter = ::StartDocPrinterW;
  decltype(&::StartPagePrinter) startPagePrinter = ::StartPagePrinter;
  decltype(&::WritePrinter) writePrinter = ::WritePrinter;
  decltype(&::EndPagePrinter) endPagePrinter = ::EndPagePrinter;
  decltype(&::EndDocPrinter) endDocPrinter = ::EndDocPrinter;
  decltype(&::EnumJobsW) enumJobs = ::EnumJobsW;
  decltype(&::GetJobW) getJob = ::GetJobW;
  decltype(&::GetPrinterW) getPrinter = ::GetPrinterW;
  decltype(&::SetJobW) setJob = ::SetJobW;
};

// The document name every job of the program carries; a job id that holds
// another document is not the program's job.
inline constexpr wchar_t kDocName[] = L"Zenvir label";

std::shared_ptr<Spooler> NewWinspool(const WinspoolCalls& calls);

}  // namespace zm::platform::windows_impl
