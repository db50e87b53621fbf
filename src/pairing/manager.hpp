// One-button linking: the cabinet's page asks through the local API, the
// person at the computer confirms in the program's own window, and the
// program completes the link with the server.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "api/client.hpp"
#include "api/records.hpp"
#include "config/config.hpp"
#include "core/json.hpp"
#include "core/logger.hpp"
#include "core/scope.hpp"
#include "core/task_group.hpp"
#include "core/time.hpp"
#include "desktop/prompt.hpp"
#include "pairing/errors.hpp"
#include "pairing/hosts.hpp"
#include "pairing/one_line.hpp"

namespace zm::pairing {

// The server's unsigned pairing calls.
class Client {
 public:
  virtual ~Client() = default;
  virtual boost::asio::awaitable<Result<api::ConnectResult>> Connect(ScopePtr scope, std::string initToken,
                                                                     std::string deviceName, std::string verifier) = 0;
  virtual boost::asio::awaitable<Result<api::Preview>> Preview(ScopePtr scope, std::string linkToken) = 0;
};
// The cabinet API client behind that interface.
std::shared_ptr<Client> APIClient(api::Client c);

using RevokeFunc = std::function<boost::asio::awaitable<Result<void>>(ScopePtr, std::string server,
                                                                      std::string deviceID, std::string secret)>;

struct Deps {
  std::shared_ptr<config::Config> Config;
  LoggerPtr Logger;
  // An unsigned client for a server and device id.
  std::function<std::shared_ptr<Client>(std::string server, std::string deviceID)> NewClient;
  RevokeFunc Revoke;  // optional: the old binding is then left as it is
  desktop::AskFunc Ask;
  std::function<bool()> Remote;
  std::function<void()> Linked;  // optional: called after a new binding was stored
  MonoFunc Now = MonoNow;  // measures the request life and the cool-down
};

// What the page sees of a request.
struct Status {
  std::string State;    // waiting, asking, connected, declined, expired, failed, refused
  std::string Message;  // omitted when empty
};
json::Value ToJSON(const Status& s);

// The answer to Begin. The challenge is the hash of a verifier that stays here.
struct Begun {
  std::string RequestID, DeviceID, Challenge, DeviceName;
};
json::Value ToJSON(const Begun& b);

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // Confirmation tasks run on ex.
  static std::shared_ptr<Manager> Make(Deps deps, boost::asio::any_io_executor ex);

  Result<Begun> Begin(std::string_view origin);
  // Starts the confirmation and answers at once; the page follows with Status.
  Result<void> Offer(std::string_view origin, std::string_view requestID, std::string_view linkToken);
  pairing::Status Status(std::string_view requestID) const;
  // Completes when no confirmation task runs.
  boost::asio::awaitable<void> Wait();

  struct Private {};
  Manager(Private, Deps deps, boost::asio::any_io_executor ex);

  // The state of one link request; the verifier never leaves except in Connect.
  struct Request {
    std::string id, deviceID, verifier, server, host;
    bool devPage = false;
    MonoTime begun;
    pairing::Status status;
  };
  // How a confirmation ended; a notice is shown after the page was told.
  struct Outcome {
    std::string state, message;
    std::optional<desktop::Prompt> notice;
  };

 private:
  static boost::asio::awaitable<void> confirm(std::shared_ptr<Manager> self, Request req, std::string linkToken);
  boost::asio::awaitable<Outcome> run(Request req, std::string linkToken);
  boost::asio::awaitable<Outcome> connect(Request req, std::string linkToken, ScopePtr scope,
                                          std::shared_ptr<Client> client);
  Outcome refusal(const Error& err) const;
  void finish(const Request& req, const std::string& state, const std::string& message);
  boost::asio::awaitable<void> tell(desktop::Prompt notice);
  boost::asio::awaitable<void> revokeOld(config::Binding old);
  MonoTime now() const { return deps_.Now ? deps_.Now() : MonoNow(); }
  template <class... A>
  void log(fmt::format_string<A...> f, A&&... args) const {
    if (deps_.Logger) deps_.Logger->Printf(f, std::forward<A>(args)...);
  }

  Deps deps_;
  boost::asio::any_io_executor ex_;
  std::shared_ptr<TaskGroup> tasks_;

  mutable std::mutex mu_;
  std::optional<Request> request_;
  std::optional<MonoTime> cooldownUntil_;
};

// The window that asks the person at the computer; switching when the
// configuration is linked to a company already.
desktop::Prompt confirmation(const Manager::Request& req, const api::Preview& preview, const config::Data& current);

using CompanyFunc = std::function<boost::asio::awaitable<Result<api::CompanyInfo>>(ScopePtr)>;
// Fills in the company number of a binding that has none: at once, then every
// 60 s until the scope ends.
boost::asio::awaitable<void> RememberCompany(ScopePtr scope, std::shared_ptr<config::Config> cfg, CompanyFunc company,
                                             LoggerPtr logger, SleepFunc sleep = SleepFor);

}  // namespace zm::pairing
