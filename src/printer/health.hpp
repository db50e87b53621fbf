// Whether a printer is reachable right now and, if not, why: answered from
// memory at once and refreshed in the background, at most every 5 s for a
// queue and every 60 s for a network printer, one network probe at a time.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/logger.hpp"
#include "core/scope.hpp"
#include "core/time.hpp"
#include "printer/printer.hpp"

namespace zm {
class Waiters;
}

namespace zm::printer {

struct Health {
  bool Offline = false;
  std::string Reason;
  bool operator==(const Health&) const = default;
};

class healthBook : public std::enable_shared_from_this<healthBook> {
 public:
  // The queue's current fault in words, empty when fine (blocking).
  using QueueFunc = std::function<std::string(const printer::Info&)>;
  using DialFunc = std::function<boost::asio::awaitable<Result<void>>(std::string host, int port)>;

  // Checks run as tasks on ex.
  healthBook(boost::asio::any_io_executor ex, MonoFunc now, QueueFunc queue, DialFunc dial, LoggerPtr logger = nullptr);

  // Never waits for the network; waits up to 500 ms for a queue, and only on
  // the first request for it.
  boost::asio::awaitable<Health> get(printer::Info info);

  // The bounded first wait; tests replace it.
  SleepFunc wait = SleepFor;

 private:
  struct healthEntry {
    Health health;
    std::optional<MonoTime> checked;  // last finished check
    bool running = false;
    int failures = 0;  // consecutive failed network probes
  };
  bool due(const healthEntry& e, Duration interval) const;
  boost::asio::awaitable<void> checkQueue(printer::Info info, std::shared_ptr<Waiters> done);
  boost::asio::awaitable<void> probe(printer::Info info);
  void spawn(boost::asio::awaitable<void> task);

  boost::asio::any_io_executor ex_;
  MonoFunc now_;
  QueueFunc queue_;
  DialFunc dial_;
  LoggerPtr logger_;
  std::mutex mu_;
  std::map<std::string, healthEntry> entries_;  // by printer key; never removed
  bool netBusy_ = false;
};

}  // namespace zm::printer
