// The program's HTTP server on 127.0.0.1: the settings page and its API for
// the token holder, and the local API for the cabinet's page.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/logger.hpp"
#include "core/scope.hpp"
#include "core/time.hpp"
#include "pairing/code_functions.hpp"

namespace zm::config {
class Config;
}
namespace zm::printer {
class Registry;
}
namespace zm::scales {
class Registry;
class Hub;
class Links;
}
namespace zm::lan {
class Claims;
class Manager;
class Devices;
}
namespace zm::agent {
class Agent;
}
namespace zm::pairing {
class Manager;
}  // namespace zm::pairing
namespace zm::discovery {
struct Scanner;
}
namespace zm::platform {
class Autostart;
class Shortcut;
class TrustedSites;
}

namespace zm::ui {

// Everything the server reaches; shared with the rest of the program.
struct Deps {
  std::shared_ptr<config::Config> Config;
  std::shared_ptr<agent::Agent> Agent;
  std::shared_ptr<printer::Registry> Printers;
  std::shared_ptr<scales::Registry> Scales;
  std::shared_ptr<scales::Hub> Hub;
  std::shared_ptr<scales::Links> Links;
  std::shared_ptr<lan::Claims> ScaleClaims;
  LoggerPtr Logger;
  std::function<std::string(size_t)> LogTail;
  // Opens the page's address in the browser; may block for a few seconds
  // while the system answers, so it is called off the I/O threads.
  std::function<Result<void>(const std::string& url)> OpenPage;
  // Linking by code, its preview, and revoking the binding at the server.
  std::function<boost::asio::awaitable<Result<void>>(ScopePtr, std::string code)> Connect;
  std::function<boost::asio::awaitable<Result<pairing::CodePreview>>(ScopePtr, std::string code)> PreviewCode;
  std::function<boost::asio::awaitable<Result<void>>(ScopePtr)> Revoke;
  // One-button linking from the cabinet's page.
  std::shared_ptr<pairing::Manager> Pairing;
  // The station's firewall rule; the system's own when empty.
  std::function<Result<void>(int firstPort, int lastPort)> AllowFirewall;
  std::function<Result<bool>()> FirewallRule;
  // Start at logon and the desktop shortcut; absent ones are not offered.
  std::shared_ptr<platform::Autostart> Autostart;
  std::shared_ptr<platform::Shortcut> Shortcut;
  // The CryptoPro plug-in's trusted sites; absent: the system's.
  std::shared_ptr<platform::TrustedSites> TrustedSites;
  // The update check and log delivery to support, each answering in words;
  // the routes say they are not set up when absent.
  std::function<boost::asio::awaitable<Result<std::string>>(ScopePtr)> CheckUpdate;
  std::function<boost::asio::awaitable<Result<std::string>>(ScopePtr, std::string comment)> SendLogs;
};

// What a caller may take of the server: time to send its request's head and
// body, and connections at once. Scale streams and links, once answered,
// have no time limit.
struct Limits {
  Duration head = std::chrono::seconds(5);
  Duration body = std::chrono::seconds(10);
  // Well above what the page and the cabinet's page open (a few scale
  // streams each), well below the descriptors the program may have.
  size_t connections = 128;
};

class Server {
 public:
  // Builds the route table; nothing listens yet.
  static std::shared_ptr<Server> New(Deps deps, boost::asio::any_io_executor ex, Limits limits = {});
  virtual ~Server() = default;

  // Listens on 127.0.0.1 at the configured port or one of the next 19.
  virtual Result<std::string> Start() = 0;
  // Closes the scale hub (ending every scale stream), then shuts down
  // gracefully within the deadline; blocks the calling thread.
  virtual Result<void> Stop(Duration deadline) = 0;
  // "http://" + address + "/?t=" + the current token.
  virtual std::string URL() const = 0;
  virtual std::string Address() const = 0;

  // The station's manager, set once before Start.
  virtual void SetStationLAN(std::shared_ptr<lan::Manager> manager) = 0;
  // This computer's printers and scales for the station's terminals.
  virtual std::shared_ptr<lan::Devices> StationDevices() = 0;
  // Adds "/api/scan" and the model query of printers added by address.
  // Called once, before Start.
  virtual void AttachScan(std::shared_ptr<const discovery::Scanner> scanner) = 0;
  // Puts the company's sites into the CryptoPro plug-in's trusted list while
  // that is undecided; run once at start, on a task of its own.
  virtual void TrustCryptoProOnce() = 0;
};

}  // namespace zm::ui
