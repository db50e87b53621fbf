// One polling conversation per scale, however many consumers watch it. Each
// subscriber finds the newest event in a one-slot channel: first the state
// of the connection, then readings about ten times a second.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "core/logger.hpp"
#include "core/scope.hpp"
#include "scales/link.hpp"
#include "scales/scales.hpp"

namespace zm {
class Waiters;
}

namespace zm::scales {

struct Event {
  std::string State;  // "connecting", "online" or "offline"
  std::string Error;  // offline only
  std::string About;  // online only
  std::optional<scales::Reading> Reading;
};
json::Object ToJSON(const Event& e);
using EventPtr = std::shared_ptr<const Event>;

// Holds at most one event, the newest; one reader.
class EventChannel {
 public:
  EventChannel();
  // The next event, or null once the hub ended the session (an event still
  // waiting is handed out first).
  boost::asio::awaitable<EventPtr> Receive();
  EventPtr TryReceive();

  // The hub's side: replace what waits, or end the channel.
  void Put(EventPtr e);
  void Close();

 private:
  std::mutex mu_;
  EventPtr slot_;
  bool closed_ = false;
  std::shared_ptr<Waiters> ready_;
};

struct Subscription {
  std::shared_ptr<EventChannel> Events;
  // Leaves the channel open; the consumer stops reading it. Harmless twice.
  std::function<void()> Unsubscribe;
};

// Sleeps for d on a plain timer that the scope's end cancels; false when the
// scope ended first. Polling sleeps ten times a second per scale, so this
// avoids the helper tasks of a race between two waits.
boost::asio::awaitable<bool> sleepFor(ScopePtr scope, Duration d);

struct HubOptions {
  std::shared_ptr<config::Config> cfg;
  LoggerPtr logger;
  OpenFunc open = openLink;
  Duration period = std::chrono::milliseconds(100);
  Duration linger = std::chrono::seconds(3);
  std::vector<Duration> delays = {std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(5)};
  Duration greetSerial = std::chrono::milliseconds(250);
  Duration greetTCP = std::chrono::milliseconds(1500);
  // Simulated in tests.
  SleepFunc sleep = sleepFor;
  std::function<SteadyTime()> now = [] { return std::chrono::steady_clock::now(); };
};

class Hub {
 public:
  // Polling tasks run on strands of ex.
  Hub(HubOptions o, boost::asio::any_io_executor ex);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  Result<Subscription> Subscribe(const std::string& key);
  // Ends the scale's session now, so the next subscription reads new settings.
  void Drop(const std::string& key);
  // Ends every session and refuses new subscriptions.
  void Close();

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// The user's sentence for a failure to reach or read the scale.
std::string explain(const Error& err, const config::Scale& s);
// After the scale had been online, a lost connection reads as such.
std::string explainLoss(const Error& err, const std::string& message, const config::Scale& s);

}  // namespace zm::scales
