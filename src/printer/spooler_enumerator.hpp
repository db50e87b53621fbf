// The spooler's queues described as printers.
#pragma once

#include <memory>

#include "platform/spooler.hpp"
#include "printer/printer.hpp"

namespace zm::printer {

class SpoolerEnumerator : public Enumerator {
 public:
  explicit SpoolerEnumerator(std::shared_ptr<platform::Spooler> spooler) : spooler_(std::move(spooler)) {}
  // Blocking.
  Result<std::vector<printer::Info>> List() override;

 private:
  std::shared_ptr<platform::Spooler> spooler_;
};

}  // namespace zm::printer
