// The station's life: its certificate, starting the server when switched on,
// and telling the cabinet where terminals find this computer whenever that
// changes. Switching off does not stop the server; the cabinet just stops
// sending terminals here.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/logger.hpp"
#include "core/scope.hpp"
#include "core/signal_queue.hpp"
#include "lan/station.hpp"

namespace zm::lan {

inline constexpr int kDefaultPort = 48443;

struct LANReport {
  std::vector<std::string> Addresses;
  int Port = 0;
  std::string Fingerprint;
  bool Enabled = false;
};

struct ManagerDeps {
  std::shared_ptr<Listener> Server;
  std::filesystem::path Dir;
  std::function<bool()> Enabled;
  std::function<Result<void>(bool)> SetEnabled;
  std::function<int()> Port;  // 0: the default
  std::function<bool()> Connected;
  std::function<boost::asio::awaitable<Result<void>>(ScopePtr, LANReport)> Report;
  std::function<Result<std::vector<std::string>>()> Addresses;
  LoggerPtr Logger;
  // Simulated in tests.
  SleepFunc Sleep = SleepFor;
};

struct Status {
  bool Enabled = false;
  int Port = 0;
  std::vector<std::string> Addresses;
  std::string Error;
  bool Linked = false;
  bool Reported = false;
};
json::Object ToJSON(const Status& s);

class Manager {
 public:
  explicit Manager(ManagerDeps deps);

  // Starts the station when it is on, then reports every 60 s, on every
  // wake and once at once; returns when the scope ends.
  boost::asio::awaitable<void> Run(ScopePtr scope);
  // The settings page's switch.
  Result<void> SetEnabled(bool on);
  // A new cabinet (or none) holds this computer now: the next round, at
  // once, reports to it even though nothing else changed.
  void BindingChanged();
  lan::Status Status();
  // The configured first port, for the firewall rule's range.
  int ConfiguredPort() const;
  // One report round (the loop's step).
  boost::asio::awaitable<void> sync(ScopePtr scope);

 private:
  Result<void> start();
  template <class... A>
  void log(fmt::format_string<A...> f, A&&... args) const {
    if (deps_.Logger) deps_.Logger->Printf(f, std::forward<A>(args)...);
  }

  ManagerDeps deps_;
  SignalQueue wake_;
  std::mutex mu_;
  bool certLoaded_ = false;
  Certificate cert_;
  std::string fingerprint_;
  bool running_ = false;
  std::string lastError_;
  std::string lastSent_;
  // Counts binding changes: a report that was under way for the previous
  // binding is not taken for one to the new cabinet.
  uint64_t binding_ = 0;
};

}  // namespace zm::lan
