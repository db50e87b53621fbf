// The jobs printed here whose result the cabinet has not confirmed yet, and
// the jobs whose printing is under way. A job the cabinet offers again while
// it is listed is not printed a second time; its kept result is sent instead.
// Each entry belongs to the binding its job came from and means nothing to
// another. Kept in a small file beside config.json so that it outlives a
// crash or a restart.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/logger.hpp"
#include "core/time.hpp"

namespace zm::agent {

// The server and device a job came from.
struct Binding {
  std::string Server;  // without trailing "/"
  std::string DeviceID;
  bool operator==(const Binding&) const = default;
};

struct LedgerEntry {
  int64_t ID = 0;
  agent::Binding Binding;
  std::string PrinterKey;
  // The result, kept until the cabinet takes it: kDone or kFailed. Or the
  // printing under way: kSpooled, a copy is in a spooler's queue and how it
  // ends is unknown; kStopped, printing stopped after Printed copies and the
  // rest print when the cabinet offers the job again.
  std::string Status;
  std::string Message;
  Time At = ZeroTime;  // when the outcome (or the step under way) was known
  // The cabinet refused the result (it no longer knows the job): not sent
  // again, kept only so that the job is not printed again.
  bool Refused = false;
  // Printing under way only.
  std::string Name;
  int64_t Bytes = 0;
  int Copies = 0;
  int Printed = 0;  // copies known to be printed
  std::string Queue;  // kSpooled: where the copy waits, and its job there
  uint32_t SpoolJob = 0;

  static constexpr const char* kDone = "done";
  static constexpr const char* kFailed = "failed";
  static constexpr const char* kSpooled = "spooled";
  static constexpr const char* kStopped = "stopped";
  bool Final() const { return Status == kDone || Status == kFailed; }
  bool operator==(const LedgerEntry&) const = default;
};

json::Value ToJSON(const LedgerEntry& e);
Result<void> Read(const json::Value& v, LedgerEntry& e);

class Ledger {
 public:
  // Bounds: a cabinet that has not taken a result in a week, or a thousand
  // results behind, will not get it from us.
  static constexpr size_t kMaxEntries = 1000;
  static constexpr Duration kKeep = std::chrono::hours(24 * 7);

  // Reads the file; a damaged one is set aside and the ledger starts empty.
  // An empty path keeps the ledger in memory only.
  static std::shared_ptr<Ledger> Open(std::filesystem::path path, LoggerPtr logger, NowFunc now = WallNow);

  std::optional<LedgerEntry> Find(const Binding& b, int64_t id) const;
  // The binding's results to send, oldest first, without refused ones.
  std::vector<LedgerEntry> Undelivered(const Binding& b) const;
  // Copies in a spooler's queue, of every binding: the spooler is this computer's.
  std::vector<LedgerEntry> Spooled() const;
  std::vector<LedgerEntry> Entries() const;

  // Each change is written to the file before it returns; a failed write is
  // logged and returned, and the change stays in memory. Put replaces the
  // entry of the same binding and id.
  Result<void> Put(LedgerEntry e);
  Result<void> Remove(const Binding& b, int64_t id);
  Result<void> MarkRefused(const Binding& b, int64_t id);
  // Entries from a file that named no binding came from the one in force then.
  Result<void> Adopt(const Binding& b);

  struct Private {};
  Ledger(Private, std::filesystem::path path, LoggerPtr logger, NowFunc now);

 private:
  void load();
  void setAside(const std::string& why);
  // Drops what is past the bounds; under mu_.
  void prune();
  Result<void> save();  // under mu_
  template <class... A>
  void log(fmt::format_string<A...> f, A&&... args) const {
    if (logger_) logger_->Printf(f, std::forward<A>(args)...);
  }

  std::filesystem::path path_;
  LoggerPtr logger_;
  NowFunc now_;
  mutable std::mutex mu_;
  std::vector<LedgerEntry> entries_;  // oldest first
};

}  // namespace zm::agent
