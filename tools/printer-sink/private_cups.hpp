// A CUPS scheduler of our own: its own configuration, state, spool and log
// folders under a given folder, listening on a free loopback port, never the
// machine's own. Reached through CUPS_SERVER=Server().
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/error.hpp"

namespace zm::testing {
class Process;
}

namespace zm::tools {

class PrivateCups {
 public:
  // Fails (with the scheduler's own words) when cupsd is missing or does not come up.
  static Result<std::unique_ptr<PrivateCups>> Start(const std::filesystem::path& dir);
  ~PrivateCups();

  // "127.0.0.1:port".
  std::string Server() const;
  // A raw queue, enabled and accepting jobs.
  Result<void> AddRawQueue(const std::string& name, const std::string& deviceURI);
  // An lpadmin option of the queue, as "printer-error-policy=abort-job".
  Result<void> SetOption(const std::string& name, const std::string& option);
  Result<void> Disable(const std::string& name);
  Result<void> Enable(const std::string& name);
  std::string ErrorLog() const;

 private:
  PrivateCups() = default;
  Result<void> run(const std::string& program, std::vector<std::string> args);

  std::filesystem::path dir_;
  int port_ = 0;
  std::unique_ptr<testing::Process> cupsd_;
};

}  // namespace zm::tools
