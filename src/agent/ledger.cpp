/*
 * Remembers which jobs were printed, stopped or handed to a spooler, so that a restart neither
 * prints them twice nor loses their results. The entries live in memory, and each change rewrites
 * the whole JSON file; with an empty path nothing is written. Public methods take the mutex
 * themselves, while prune and save expect it to be held already. Entries stand oldest first, which
 * prune relies on.
 */
#include "agent/ledger.hpp"

#include <algorithm>
#include <limits>

#include "core/path_text.hpp"
#include "platform/files.hpp"

namespace zm::agent {
namespace fs = std::filesystem;

namespace {

// A job number alone is not enough: two cabinets may use the same one for different jobs.
bool same(const LedgerEntry& e, const Binding& b, int64_t id) { return e.ID == id && e.Binding == b; }

// A final entry needs only its number, since ToJSON leaves out its copy counts. An unfinished one
// needs a sensible count, such as 2 of 5, and a spooled one also a queue and a spooler job,
// without which its copy could not be found again.
bool valid(const LedgerEntry& e) {
  if (e.ID == 0) return false;
  if (e.Final()) return true;
  if (e.Copies < 1 || e.Printed < 0 || e.Printed > e.Copies) return false;
  if (e.Status == LedgerEntry::kSpooled) return !e.Queue.empty() && e.SpoolJob != 0;
  return e.Status == LedgerEntry::kStopped;
}

}  // namespace

json::Value ToJSON(const LedgerEntry& e) {
  json::Object o{{"id", e.ID}};
  if (!e.Binding.Server.empty()) o["server"] = e.Binding.Server;
  if (!e.Binding.DeviceID.empty()) o["deviceId"] = e.Binding.DeviceID;
  o["printerKey"] = e.PrinterKey;
  o["status"] = e.Status;
  if (!e.Message.empty()) o["message"] = e.Message;
  o["at"] = FormatRFC3339(e.At, 0);
  if (e.Refused) o["refused"] = true;
  // The rest matters only for resuming or following a print, so finished entries stay short.
  if (e.Final()) return o;
  if (!e.Name.empty()) o["name"] = e.Name;
  o["bytes"] = e.Bytes;
  o["copies"] = e.Copies;
  o["printed"] = e.Printed;
  if (!e.Queue.empty()) o["queue"] = e.Queue;
  if (e.SpoolJob != 0) o["spoolJob"] = static_cast<int64_t>(e.SpoolJob);
  return o;
}

// On failure the entry may be partly filled and must not be used.
Result<void> Read(const json::Value& v, LedgerEntry& e) {
  std::string at;
  int64_t spoolJob = 0;
  auto r = json::ObjectReader(v)
               .Field("id", e.ID)
               .Field("server", e.Binding.Server)
               .Field("deviceId", e.Binding.DeviceID)
               .Field("printerKey", e.PrinterKey)
               .Field("status", e.Status)
               .Field("message", e.Message)
               .Field("at", at)
               .Field("refused", e.Refused)
               .Field("name", e.Name)
               .Field("bytes", e.Bytes)
               .Field("copies", e.Copies)
               .Field("printed", e.Printed)
               .Field("queue", e.Queue)
               .Field("spoolJob", spoolJob)
               .Finish();
  if (!r) return r;
  // Checked before the narrowing below: 4294967296 would otherwise become 0, which means no
  // spooler job.
  if (spoolJob < 0 || spoolJob > std::numeric_limits<uint32_t>::max()) return Fail(Errorf("запись задания {} неполна", e.ID));
  e.SpoolJob = static_cast<uint32_t>(spoolJob);
  if (!valid(e)) return Fail(Errorf("запись задания {} неполна", e.ID));
  auto t = ParseRFC3339(at);
  if (!t) return Fail(t.error());
  e.At = *t;
  return Ok();
}

Ledger::Ledger(Private, fs::path path, LoggerPtr logger, NowFunc now)
    : path_(std::move(path)), logger_(std::move(logger)), now_(std::move(now)) {}

std::shared_ptr<Ledger> Ledger::Open(fs::path path, LoggerPtr logger, NowFunc now) {
  auto l = std::make_shared<Ledger>(Private{}, std::move(path), std::move(logger), std::move(now));
  if (!l->path_.empty()) l->load();
  return l;
}

void Ledger::load() {
  auto text = platform::ReadFile(path_);
  if (!text) {
    // A missing file is normal on a first start and is not logged. After any other read error the
    // ledger also starts empty, but says so.
    if (!text.error().Is(platform::ErrNotExist)) log("журнал напечатанных заданий не читается: {}", text.error());
    return;
  }
  std::vector<LedgerEntry> list;
  auto parsed = json::Parse(*text);
  auto r = parsed ? json::ObjectReader(*parsed).Field("jobs", list).Finish() : Result<void>(Fail(parsed.error()));
  if (!r) return setAside(r.error().Text());
  std::lock_guard lk(mu_);
  // The file's order is not relied on: prune drops from the front, so the oldest must come first.
  // Entries with equal times keep their order.
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.At < b.At; });
  entries_ = std::move(list);
  size_t before = entries_.size();
  prune();
  // The file is rewritten at start only if something was dropped.
  if (entries_.size() != before) (void)save();
}

// Printing must go on: the damaged file is kept for a look and a new one begins.
void Ledger::setAside(const std::string& why) {
  fs::path aside = path_;
  // The time in seconds is added to the full file name, so files set aside at different times do
  // not replace each other.
  aside += fmt::format(".damaged-{}", std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count());
  auto moved = platform::Rename(path_, aside);
  log("журнал напечатанных заданий {} повреждён ({}); {}; начат новый журнал, и задание из старого, если кабинет "
      "предложит его снова, может напечататься второй раз",
      PathUTF8(path_), why, moved ? "он отложен как " + PathUTF8(aside) : "отложить его не удалось: " + moved.error().Text());
}

// Returns a copy, which stays valid while the caller awaits and the ledger changes.
std::optional<LedgerEntry> Ledger::Find(const Binding& b, int64_t id) const {
  std::lock_guard lk(mu_);
  for (const auto& e : entries_)
    if (same(e, b, id)) return e;
  return std::nullopt;
}

// Refused results are left out, as sending them again would not help; so are those of other
// bindings.
std::vector<LedgerEntry> Ledger::Undelivered(const Binding& b) const {
  std::lock_guard lk(mu_);
  std::vector<LedgerEntry> out;
  for (const auto& e : entries_)
    if (e.Final() && !e.Refused && e.Binding == b) out.push_back(e);
  return out;
}

// Covers all bindings, since a copy in a local queue has to be followed whichever cabinet sent it.
std::vector<LedgerEntry> Ledger::Spooled() const {
  std::lock_guard lk(mu_);
  std::vector<LedgerEntry> out;
  for (const auto& e : entries_)
    if (e.Status == LedgerEntry::kSpooled) out.push_back(e);
  return out;
}

std::vector<LedgerEntry> Ledger::Entries() const {
  std::lock_guard lk(mu_);
  return entries_;
}

Result<void> Ledger::Put(LedgerEntry e) {
  std::lock_guard lk(mu_);
  // Replaces the job's earlier entry, so there is one per job and binding, and the new one goes to
  // the end as the latest. This must come before the move below, because the comparison reads e.
  std::erase_if(entries_, [&](const LedgerEntry& x) { return same(x, e.Binding, e.ID); });
  entries_.push_back(std::move(e));
  prune();
  // If writing fails, the entry still counts for the rest of this run.
  return save();
}

Result<void> Ledger::Remove(const Binding& b, int64_t id) {
  std::lock_guard lk(mu_);
  if (std::erase_if(entries_, [&](const LedgerEntry& x) { return same(x, b, id); }) == 0) return Ok();
  return save();
}

Result<void> Ledger::MarkRefused(const Binding& b, int64_t id) {
  std::lock_guard lk(mu_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const LedgerEntry& x) { return same(x, b, id); });
  // An unknown or already marked job changes nothing, so the file is not rewritten.
  if (it == entries_.end() || it->Refused) return Ok();
  it->Refused = true;
  return save();
}

// The binding given must not be the empty one: the last step erases every entry whose binding is
// still empty, and would then erase those just adopted. Run checks for a server first.
Result<void> Ledger::Adopt(const Binding& b) {
  std::lock_guard lk(mu_);
  bool changed = false;
  for (auto& e : entries_) {
    if (e.Binding != Binding{}) continue;
    // A newer entry of the same job under that binding wins.
    bool taken = std::any_of(entries_.begin(), entries_.end(), [&](const LedgerEntry& x) { return same(x, b, e.ID); });
    // An entry that loses to an existing one keeps its empty binding and is erased below.
    if (!taken) e.Binding = b;
    changed = true;
  }
  if (!changed) return Ok();
  std::erase_if(entries_, [](const LedgerEntry& x) { return x.Binding == Binding{}; });
  return save();
}

// Drops by number and by age. With three entries over the limit the first three go, and so does
// any later one older than kKeep.
void Ledger::prune() {
  Time oldest = now_() - kKeep;
  size_t over = entries_.size() > kMaxEntries ? entries_.size() - kMaxEntries : 0;
  size_t i = 0;
  std::erase_if(entries_, [&](const LedgerEntry& e) {
    bool drop = i++ < over || e.At < oldest;
    // Only a result that was never delivered nor refused is worth a line, as the cabinet will not
    // hear of it any more.
    if (drop && e.Final() && !e.Refused)
      log("итог задания {} так и не доставлен серверу и забыт: журнал хранит не больше {} заданий за {} дней", e.ID,
          kMaxEntries, std::chrono::duration_cast<std::chrono::hours>(kKeep).count() / 24);
    return drop;
  });
}

// The whole list is written each time, so a later successful save also makes up for one that
// failed.
Result<void> Ledger::save() {
  if (path_.empty()) return Ok();
  json::Array list;
  for (const auto& e : entries_) list.push_back(ToJSON(e));
  auto r = platform::WriteFileAtomic(path_, json::Write(json::Object{{"jobs", std::move(list)}}, 2));
  if (!r) log("журнал напечатанных заданий не записан, прежний файл оставлен: {}", r.error());
  return r;
}

}  // namespace zm::agent
