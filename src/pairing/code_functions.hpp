// Linking by connection code, the preview of a code, and revoking the
// current binding: the functions the settings page calls.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/client.hpp"
#include "api/records.hpp"
#include "config/config.hpp"
#include "core/logger.hpp"
#include "core/scope.hpp"

namespace zm::pairing {

// An unsigned client for a server and device id (no secret).
using NewClientFunc = std::function<api::Client(std::string server, std::string deviceID)>;

struct CodePreview {
  api::Preview Preview;
  std::string Server;  // the API base address the code leads to
};
// The preview's fields, then "server".
json::Value ToJSON(const CodePreview& p);

struct CodeServer {
  std::string Server, Token;
};
// The code's server and token; a configured developer server replaces the server.
Result<CodeServer> codeServer(const config::Config& cfg, std::string_view code);

class CodeFunctions {
 public:
  CodeFunctions(std::shared_ptr<config::Config> cfg, NewClientFunc newClient, LoggerPtr logger);

  // Links this computer under a new device id with the code's one-time token.
  boost::asio::awaitable<Result<void>> Connect(ScopePtr scope, std::string code);
  // What the code would link to, asked with the current device id.
  boost::asio::awaitable<Result<CodePreview>> Preview(ScopePtr scope, std::string code);
  // The signed revoke of the configuration's binding at its server.
  boost::asio::awaitable<Result<void>> Revoke(ScopePtr scope);

 private:
  std::shared_ptr<config::Config> cfg_;
  NewClientFunc newClient_;
  LoggerPtr logger_;
};

}  // namespace zm::pairing
