// One view of every printer the computer can reach, and what the rest of the
// program needs to print on them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "core/error.hpp"
#include "core/scope.hpp"

namespace zm::printer {

// One printer as the rest of the system sees it; a plain value.
struct Info {
  std::string Key;     // "spooler:" + trimmed queue name, or the network entry's key
  std::string Name;    // queue name as the spooler gives it, or the user's name
  std::string Driver;  // queue driver; empty for network printers
  std::string Port;    // queue port, or the dial address of a network printer
  std::string Kind;    // "spooler" or "tcp"
  std::string Host;    // network printers only
  int TCP = 0;         // network printers only
  bool IsLabel = false;
  int GuessedDPI = 0;           // 203, 300, 600 or 0
  std::string GuessedLanguage;  // "tspl", "zpl", "ezpl" or ""
  std::string PortModel;        // MERTECH queues only
  bool OneLanguage = false;
  bool operator==(const Info&) const = default;
};

// "name (host:port)" for network printers, "name (port)" or the name alone
// for queues: for log lines and messages.
std::string Describe(const printer::Info& info);

// The spooler's printers (blocking).
class Enumerator {
 public:
  virtual ~Enumerator() = default;
  virtual Result<std::vector<printer::Info>> List() = 0;
};

// A job a spooler holds: it prints from there even if this program ends.
struct Spooled {
  std::string Queue;  // the queue's name as the spooler knows it
  uint32_t JobID = 0;
};
// Called (on a worker thread) as soon as a spooler holds the job, before it
// is watched.
using OnSpooled = std::function<void(const Spooled&)>;

// The program is quitting: no printer takes a new job.
inline const Error ErrPrintingStopped = Error::Sentinel("Мостин завершает работу: печать не начата");
// The program is quitting while a spooler holds the job: the watch ends,
// the job stays on record as handed over and is looked up at the next start.
inline const Error ErrWatchStopped =
    Error::Sentinel("Мостин завершает работу: задание осталось в очереди печати, его итог проверится при следующем запуске");
// A job could not be looked up now (the spooler or its queue does not
// answer); its fate is unknown, not bad.
inline const Error ErrNotFollowed = Error::Sentinel("в очереди печати его сейчас не проверить");

// Closed once when the program quits; the printers a registry opens check it
// before they send anything, and their watches end with it.
class PrintGate {
 public:
  void Close() {
    closed_ = true;
    quit_->Cancel();
  }
  bool Closed() const { return closed_; }
  // Cancelled when the gate closes.
  ScopePtr Quit() const { return quit_; }

 private:
  std::atomic<bool> closed_{false};
  ScopePtr quit_ = Scope::Make();
};

// A printer that can print one complete job.
class Printer {
 public:
  virtual ~Printer() = default;
  virtual printer::Info Info() const = 0;
  virtual boost::asio::awaitable<Result<void>> Print(std::string data, OnSpooled spooled = {}) = 0;
  // Follows a job a spooler took earlier (before the program last ended) as
  // Print follows its own; ErrNotFollowed when it cannot be looked up now.
  // A printer without a spooler has none to follow.
  virtual boost::asio::awaitable<Result<void>> Follow(Spooled) { co_return Fail(ErrNotFollowed); }
};

// What the print agent and the APIs need from the printer registry.
class Printers {
 public:
  virtual ~Printers() = default;
  virtual Result<std::shared_ptr<Printer>> Open(const std::string& key) = 0;
  virtual config::Profile ProfileFor(const printer::Info& info) = 0;
  virtual boost::asio::awaitable<Result<std::vector<printer::Info>>> Refresh() = 0;
  virtual std::vector<printer::Info> Reported() = 0;
};

}  // namespace zm::printer
