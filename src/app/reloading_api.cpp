/*
 * Makes cabinet requests run against the binding that the configuration holds as the call starts.
 * reloadingAPI keeps one client as a template; sync copies it and puts in the current server,
 * secret and device id, and the API methods await their request on that copy. The channel, company
 * and revoke helpers build a new client instead.
 */
#include "app/reloading_api.hpp"

#include "app/app.hpp"

namespace zm::app {

namespace asio = boost::asio;

api::Client clientFor(const config::Config& cfg) {
  auto b = cfg.CurrentBinding();
  return api::NewClient(b.Server, b.DeviceID, b.SecretToken, kVersion);
}

reloadingAPI::reloadingAPI(std::shared_ptr<config::Config> cfg, api::Client client)
    : cfg_(std::move(cfg)), client_(std::move(client)) {}

api::Client reloadingAPI::sync() const {
  auto b = cfg_->CurrentBinding();
  // client_ is const and shared by all calls; the copy keeps what it was built with, apart from
  // the three fields replaced below.
  api::Client c = client_;
  while (b.Server.ends_with('/')) b.Server.pop_back();
  // Trailing slashes are gone by now: a server stored as host// goes in as host.
  c.BaseURL = std::move(b.Server);
  c.Secret = std::move(b.SecretToken);
  c.DeviceID = std::move(b.DeviceID);
  return c;
}

asio::awaitable<Result<api::JobBatch>> reloadingAPI::PollJobs(ScopePtr scope, int limit) {
  // c lives in the coroutine's frame, so it outlasts the request awaited on it.
  auto c = sync();
  co_return co_await c.PollJobs(std::move(scope), limit);
}

asio::awaitable<Result<void>> reloadingAPI::ReportJob(ScopePtr scope, int64_t jobID, std::string status,
                                                      std::string message) {
  auto c = sync();
  co_return co_await c.ReportJob(std::move(scope), jobID, std::move(status), std::move(message));
}

asio::awaitable<Result<std::vector<api::ServerPrinter>>> reloadingAPI::SyncPrinters(
    ScopePtr scope, std::vector<api::PrinterReport> reports) {
  auto c = sync();
  co_return co_await c.SyncPrinters(std::move(scope), std::move(reports));
}

asio::awaitable<Result<void>> reloadingAPI::CreateIssue(ScopePtr scope, std::string message, std::string system) {
  auto c = sync();
  co_return co_await c.CreateIssue(std::move(scope), std::move(message), std::move(system));
}

namespace {

// The frame owns what it uses, so the caller's function object may go.
asio::awaitable<Result<std::shared_ptr<agent::ServerChannel>>> dialChannel(std::shared_ptr<config::Config> cfg,
                                                                           ScopePtr scope) {
  auto c = clientFor(*cfg);
  co_return co_await c.DialChannel(std::move(scope));
}

asio::awaitable<Result<api::CompanyInfo>> company(std::shared_ptr<config::Config> cfg, ScopePtr scope) {
  auto c = clientFor(*cfg);
  auto op = c.Company(std::move(scope));
  co_return co_await std::move(op);
}

}  // namespace

agent::DialChannel channelDialer(std::shared_ptr<config::Config> cfg) {
  // Not a coroutine itself: a coroutine lambda would reach cfg through the function object, while
  // dialChannel gets its own copy as a parameter.
  return [cfg](ScopePtr scope) { return dialChannel(cfg, std::move(scope)); };
}

pairing::CompanyFunc companyLookup(std::shared_ptr<config::Config> cfg) {
  return [cfg](ScopePtr scope) { return company(cfg, std::move(scope)); };
}

// Takes the binding as arguments, so it also works for one that the configuration no longer holds.
asio::awaitable<Result<void>> revokeAt(ScopePtr scope, std::string server, std::string deviceID, std::string secret) {
  auto c = api::NewClient(std::move(server), std::move(deviceID), std::move(secret), kVersion);
  auto op = c.Revoke(std::move(scope));
  co_return co_await std::move(op);
}

}  // namespace zm::app
