// The station for handheld terminals: a TLS WebSocket service on one IPv4
// port of the local network. Terminals come in with a ticket or a pass,
// watch and claim scales and print on this computer's printers; at most 8
// at once.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/logger.hpp"
#include "core/time.hpp"
#include "scales/hub.hpp"

namespace zm::lan {

class Gate;
class Claims;

// This computer's printers and scales as terminals see them.
class Devices {
 public:
  virtual ~Devices() = default;
  // Sends the job unchanged; the time the sending took.
  virtual boost::asio::awaitable<Result<Duration>> Print(std::string printerKey, std::string jobName,
                                                         std::string payload) = 0;
  // A JSON array of the printers offered to the cabinet.
  virtual boost::asio::awaitable<Result<json::Value>> Printers() = 0;
  // A JSON array of the configured scales.
  virtual json::Value Scales() = 0;
};

// The scale hub's subscription.
using SubscribeFunc = std::function<Result<scales::Subscription>(const std::string& key)>;

struct Info {
  std::string DeviceID, DeviceName, Version;
};

// The station's certificate and private key, PEM.
struct Certificate {
  std::string CertPEM, KeyPEM;
};

struct Deps {
  std::shared_ptr<lan::Gate> Gate;
  std::shared_ptr<lan::Claims> Claims;
  SubscribeFunc Scales;
  std::shared_ptr<lan::Devices> Devices;
  LoggerPtr Logger;
  std::function<lan::Info()> Info;
  MonoFunc Now;  // measures lock-outs
  bool AllowLoopback = false;
  // Every IPv4 address of the computer; tests narrow it to loopback.
  std::string ListenAddress = "0.0.0.0";
};

// What the manager needs of the server.
class Listener {
 public:
  virtual ~Listener() = default;
  // Listens on port or one of the next 19; the port in use.
  virtual Result<int> Start(int port, const Certificate& cert) = 0;
  // 0 before Start.
  virtual int Port() const = 0;
};

class Server : public Listener {
 public:
  static std::shared_ptr<Server> New(Deps deps, boost::asio::any_io_executor ex);
  // The cabinet unlinked the terminal: refuse it and close its sockets.
  virtual void Revoke(const std::string& terminal) = 0;
  // The computer's binding was dropped or replaced: terminals let in under
  // it leave as unlinked ones do (their tickets and passes name the old one).
  virtual void BindingChanged() = 0;
  // Terminals connected now.
  virtual size_t Connected() const = 0;
  // Stops listening and ends every session within the deadline; blocks.
  // The program's station runs until the process ends; tests stop theirs.
  virtual void Stop(Duration deadline) = 0;
};

// Whether a peer may knock at all: private IPv4 (or fc00::/7), loopback
// only when allowed; an IPv4-mapped address counts as IPv4.
bool allowedPeer(const std::string& host, bool allowLoopback);

}  // namespace zm::lan
