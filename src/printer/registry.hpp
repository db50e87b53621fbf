// The printers this computer can reach: the last enumerated list of spooler
// queues plus the configured network printers, which of them the cabinet is
// offered, printers opened by key, label profiles and health.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "config/config.hpp"
#include "core/logger.hpp"
#include "printer/health.hpp"
#include "printer/printer.hpp"
#include "printer/spooler_printer.hpp"

namespace zm::printer {

class Registry : public Printers {
 public:
  Registry(std::shared_ptr<Enumerator> enumerator, std::shared_ptr<config::Config> cfg,
           std::shared_ptr<healthBook> health, SpoolerPrinter::Opener open);

  // Enumerates again; on error the previous list stays in force.
  boost::asio::awaitable<Result<std::vector<printer::Info>>> Refresh() override;
  std::vector<printer::Info> All();
  std::vector<printer::Info> Reported() override;
  // Changes the configuration's Hidden or Included list; the caller saves it.
  void SetReported(bool reported, const printer::Info& info);
  // From the last list; does not apply the reported rule.
  Result<std::shared_ptr<Printer>> Open(const std::string& key) override;
  // The program quits: no printer opened here, before or after, starts a job.
  void StopPrinting() { gate_->Close(); }
  config::Profile ProfileFor(const printer::Info& info) override;
  // Printers that are not reported are not checked.
  boost::asio::awaitable<printer::Health> Health(printer::Info info);

 private:
  bool reported(const printer::Info& info) const;

  std::shared_ptr<Enumerator> enumerator_;
  std::shared_ptr<config::Config> cfg_;
  std::shared_ptr<healthBook> health_;
  SpoolerPrinter::Opener open_;
  std::shared_ptr<PrintGate> gate_ = std::make_shared<PrintGate>();
  std::mutex mu_;
  std::vector<printer::Info> last_;
};

// The registry over the system's spooler, with its health book checking on ex.
std::shared_ptr<Registry> NewSystemRegistry(std::shared_ptr<config::Config> cfg, boost::asio::any_io_executor ex,
                                            LoggerPtr logger);

}  // namespace zm::printer
