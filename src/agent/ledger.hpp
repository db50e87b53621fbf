// The jobs printed here whose result the cabinet has not confirmed yet. A job
// the cabinet offers again while it is listed is not printed a second time;
// its kept result is sent instead. Kept in a small file beside config.json
// so that it outlives a crash or a restart.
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

struct LedgerEntry {
  int64_t ID = 0;
  std::string PrinterKey;
  std::string Status;  // "done" or "failed"
  std::string Message;
  Time At = ZeroTime;  // when the outcome was known
  // The cabinet refused the result (it no longer knows the job): not sent
  // again, kept only so that the job is not printed again.
  bool Refused = false;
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

  std::optional<LedgerEntry> Find(int64_t id) const;
  // Oldest first, without refused ones.
  std::vector<LedgerEntry> Undelivered() const;
  std::vector<LedgerEntry> Entries() const;

  // Each change is written to the file before it returns; a failed write is
  // logged and returned, and the change stays in memory.
  Result<void> Put(LedgerEntry e);
  Result<void> Remove(int64_t id);
  Result<void> MarkRefused(int64_t id);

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
