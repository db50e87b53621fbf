// Pass-through links for scales that the cabinet's page reads itself: at
// most one per scale (a second tab waits briefly, then hears the scale is
// busy), the dialing, and the per-scale status both pages show.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "config/config.hpp"
#include "core/logger.hpp"
#include "core/scope.hpp"
#include "scales/scales.hpp"

namespace zm {
class Waiters;
}

namespace zm::scales {

struct LinkStatus {
  std::string State = "idle";  // "idle", "active" or "offline"
  std::string Error;           // the last failure, for the user
  std::string Protocol;        // as the cabinet's page named it; kept across links
  bool operator==(const LinkStatus&) const = default;
};
json::Object ToJSON(const LinkStatus& s);

using DialFunc =
    std::function<boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>>(ScopePtr, std::string host, int port)>;
// A plain TCP dial with a 3 s connect timeout.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> dialScales(ScopePtr ctx, std::string host, int port);

struct LinksOptions {
  std::shared_ptr<config::Config> cfg;
  LoggerPtr logger;
  DialFunc dial = dialScales;
  Duration busyWait = std::chrono::seconds(2);
  // Simulated in tests.
  SleepFunc sleep = SleepFor;
  std::function<SteadyTime()> now = [] { return std::chrono::steady_clock::now(); };
};

class CabinetLink;

class Links {
 public:
  explicit Links(LinksOptions o);

  // Claims the scale for the caller and dials it.
  boost::asio::awaitable<Result<std::shared_ptr<CabinetLink>>> Open(ScopePtr ctx, std::string key);
  LinkStatus Status(const std::string& key) const;
  // Forgets the scale's link and status and closes its connection.
  void Drop(const std::string& key);

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// The connection to the scale, used by the page's relay as a plain one.
class CabinetLink {
 public:
  CabinetLink(std::weak_ptr<Links::State> links, std::string key, std::string where);
  ~CabinetLink();

  // Host and port, as dialed.
  const std::string& Where() const { return where_; }
  boost::asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf);
  boost::asio::awaitable<Result<void>> Write(Bytes data, Duration timeout);
  // Closes the connection; safe from any thread.
  void Close();

  // The relay ended; no error is a clean end.
  void End(std::optional<Error> err);
  // The protocol the page detected.
  void Protocol(std::string_view name);

 private:
  friend class Links;
  friend struct Links::State;
  std::shared_ptr<boost::asio::ip::tcp::socket> conn() const;

  std::weak_ptr<Links::State> links_;  // the links hold their active links
  std::string key_, where_;
  std::shared_ptr<Waiters> done_;
  mutable std::mutex mu_;
  std::shared_ptr<boost::asio::ip::tcp::socket> conn_;
};

}  // namespace zm::scales
