// Printing on a spooler queue: one RAW job, watched until it really left the
// queue; a job stuck behind a fault is taken off again so no stray label
// comes out later.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/scope.hpp"
#include "core/time.hpp"
#include "platform/spooler.hpp"
#include "printer/printer.hpp"

namespace zm::printer {

using spoolQueue = platform::SpoolQueue;
using spoolJob = platform::SpoolJob;

class SpoolerPrinter : public Printer {
 public:
  // Opens a queue by name (blocking).
  using Opener = std::function<Result<std::unique_ptr<spoolQueue>>(const std::string& name)>;

  // NewSpoolerPrinter: the timing below, the monotonic clock and a real sleep.
  SpoolerPrinter(printer::Info info, Opener open);

  printer::Info Info() const override { return info; }
  // Opens the queue, submits, watches the job; the queue is closed on every way out.
  boost::asio::awaitable<Result<void>> Print(std::string data, OnSpooled spooled = {}) override;
  // Looks the job up and, while the queue still holds it, watches it as Print does.
  boost::asio::awaitable<Result<void>> Follow(Spooled job) override;
  // The printer's current fault in words, or empty (blocking).
  std::string problem() const;

  printer::Info info;
  Opener open;
  Duration idle = std::chrono::seconds(15);    // longest time without visible progress
  Duration known = std::chrono::seconds(2);    // a known fault must last this long to withdraw
  Duration limit = std::chrono::minutes(10);   // longest total wait for one job
  Duration poll = std::chrono::milliseconds(100);
  MonoFunc now;
  SleepFunc sleep;
  std::shared_ptr<const PrintGate> gate;  // none: always open

 private:
  using Queue = std::shared_ptr<spoolQueue>;
  boost::asio::awaitable<Result<Queue>> openQueue();
  boost::asio::awaitable<Result<void>> await(Queue q, uint32_t job);
  boost::asio::awaitable<Result<void>> withdraw(Queue q, uint32_t job, std::string cause);
  boost::asio::awaitable<std::optional<std::string>> knownCause(Queue q, uint32_t status);
  boost::asio::awaitable<std::string> stallCause(Queue q, uint32_t job, std::vector<spoolJob> lastJobs, bool lastErr);

  std::optional<std::string> printerCause(const platform::SpoolState& s) const;
  std::optional<std::string> jobCause(uint32_t status) const;

  std::string offline() const;
  std::string paused() const;
  std::string paperOut() const;
  std::string intervention() const;
  std::string failure() const;
};

}  // namespace zm::printer
