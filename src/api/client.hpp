// The signed HTTPS client of the cabinet's server: every operation the
// program asks of it, the request signature and the connection code.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/errors.hpp"
#include "api/records.hpp"
#include "core/scope.hpp"
#include "core/time.hpp"
#include "net/http_client.hpp"

namespace zm::api {

class ServerChannel;

// A plain value: copy it freely; a copy shares the HTTP connections, so the
// last copy must go before the io_context that served them.
struct Client {
  std::string BaseURL;   // without trailing "/"
  std::string DeviceID;
  std::string Secret;    // empty for the unsigned pairing calls
  std::string Version;
  std::shared_ptr<net::HTTPClient> HTTP;
  NowFunc Now;
  // Tests only: trust this PEM file for the push channel instead of the system store.
  std::string CAFile;

  boost::asio::awaitable<Result<api::Preview>> Preview(ScopePtr scope, std::string linkToken) const;
  boost::asio::awaitable<Result<ConnectResult>> Connect(ScopePtr scope, std::string initToken, std::string deviceName,
                                                        std::string verifier) const;
  boost::asio::awaitable<Result<void>> Revoke(ScopePtr scope) const;
  boost::asio::awaitable<Result<CompanyInfo>> Company(ScopePtr scope) const;
  boost::asio::awaitable<Result<std::vector<ServerPrinter>>> SyncPrinters(ScopePtr scope,
                                                                         std::vector<PrinterReport> reports) const;
  boost::asio::awaitable<Result<JobBatch>> PollJobs(ScopePtr scope, int limit) const;
  boost::asio::awaitable<Result<void>> ReportJob(ScopePtr scope, int64_t jobID, std::string status,
                                                 std::string message) const;
  boost::asio::awaitable<Result<void>> CreateIssue(ScopePtr scope, std::string message, std::string system) const;
  // The station's address report.
  boost::asio::awaitable<Result<void>> ReportLAN(ScopePtr scope, LANReport report) const;
  // Opens the push channel.
  boost::asio::awaitable<Result<std::shared_ptr<ServerChannel>>> DialChannel(ScopePtr scope) const;
};

// Trailing "/" removed from the base URL; its own HTTP client with 30 s for
// the whole request (its copies share it, and its idle connections); the wall clock.
Client NewClient(std::string baseURL, std::string deviceID, std::string secret, std::string version);

// Lower-case hex HMAC-SHA-256 over "device|timestamp|nonce|METHOD|path|sha256(body)".
std::string Signature(std::string_view secret, std::string_view deviceID, std::string_view timestamp,
                      std::string_view nonce, std::string_view method, std::string_view path, std::string_view body);

// SHA-256 as 64 lower-case hex digits: the body hash of a signature, and the
// challenge of a one-button link (the hash of the verifier's hex text).
std::string SHA256Hex(std::string_view data);

// n letters and digits from the cryptographic random source.
std::string Nonce(size_t n);

struct ConnectCode {
  std::string BaseURL;
  std::string Token;
};
// Splits a typed connection code into the API base URL of its environment and the token.
Result<ConnectCode> ParseConnectCode(std::string_view code);

// The one setting every company host is built from.
std::string ServiceDomain();
// The production API base URL, built from the service domain.
std::string ProductionBaseURL();

}  // namespace zm::api
