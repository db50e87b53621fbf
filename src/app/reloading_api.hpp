// How the program reaches the cabinet it is bound to at this moment: every
// call takes the configuration's current binding, so pairing, unlinking and
// revocation need no rebuilt components.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "api/client.hpp"
#include "config/config.hpp"
#include "pairing/manager.hpp"

namespace zm::app {

// A client for the configuration's current server, device id and secret.
api::Client clientFor(const config::Config& cfg);

class reloadingAPI final : public agent::API {
 public:
  reloadingAPI(std::shared_ptr<config::Config> cfg, api::Client client);

  boost::asio::awaitable<Result<api::JobBatch>> PollJobs(ScopePtr scope, int limit) override;
  boost::asio::awaitable<Result<void>> ReportJob(ScopePtr scope, int64_t jobID, std::string status,
                                                 std::string message) override;
  boost::asio::awaitable<Result<std::vector<api::ServerPrinter>>> SyncPrinters(
      ScopePtr scope, std::vector<api::PrinterReport> reports) override;
  boost::asio::awaitable<Result<void>> CreateIssue(ScopePtr scope, std::string message, std::string system);

  // The client a call works on: its own copy, so a rebinding never changes a
  // request in flight.
  api::Client sync() const;

 private:
  std::shared_ptr<config::Config> cfg_;
  const api::Client client_;
};

// Opens the push channel with a fresh client for the current binding.
agent::DialChannel channelDialer(std::shared_ptr<config::Config> cfg);

// Asks the cabinet for the company with a fresh client for the current binding.
pairing::CompanyFunc companyLookup(std::shared_ptr<config::Config> cfg);

// The signed revoke of a given binding at its server.
boost::asio::awaitable<Result<void>> revokeAt(ScopePtr scope, std::string server, std::string deviceID,
                                              std::string secret);

}  // namespace zm::app
