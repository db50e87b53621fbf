#include "agent/ledger.hpp"

#include <algorithm>

#include "platform/files.hpp"

namespace zm::agent {
namespace fs = std::filesystem;

json::Value ToJSON(const LedgerEntry& e) {
  json::Object o{{"id", e.ID}, {"printerKey", e.PrinterKey}, {"status", e.Status}};
  if (!e.Message.empty()) o["message"] = e.Message;
  o["at"] = FormatRFC3339(e.At, 0);
  if (e.Refused) o["refused"] = true;
  return o;
}

Result<void> Read(const json::Value& v, LedgerEntry& e) {
  std::string at;
  auto r = json::ObjectReader(v)
               .Field("id", e.ID)
               .Field("printerKey", e.PrinterKey)
               .Field("status", e.Status)
               .Field("message", e.Message)
               .Field("at", at)
               .Field("refused", e.Refused)
               .Finish();
  if (!r) return r;
  if (e.ID == 0 || (e.Status != "done" && e.Status != "failed")) return Fail(Errorf("запись задания {} неполна", e.ID));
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
    if (!text.error().Is(platform::ErrNotExist)) log("журнал напечатанных заданий не читается: {}", text.error());
    return;
  }
  std::vector<LedgerEntry> list;
  auto parsed = json::Parse(*text);
  auto r = parsed ? json::ObjectReader(*parsed).Field("jobs", list).Finish() : Result<void>(Fail(parsed.error()));
  if (!r) return setAside(r.error().Text());
  std::lock_guard lk(mu_);
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.At < b.At; });
  entries_ = std::move(list);
  size_t before = entries_.size();
  prune();
  if (entries_.size() != before) (void)save();
}

// Printing must go on: the damaged file is kept for a look and a new one begins.
void Ledger::setAside(const std::string& why) {
  fs::path aside = path_;
  aside += fmt::format(".damaged-{}", std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count());
  auto moved = platform::Rename(path_, aside);
  log("журнал напечатанных заданий {} повреждён ({}); {}; начат новый журнал, и задание из старого, если кабинет "
      "предложит его снова, может напечататься второй раз",
      path_.string(), why, moved ? "он отложен как " + aside.string() : "отложить его не удалось: " + moved.error().Text());
}

std::optional<LedgerEntry> Ledger::Find(int64_t id) const {
  std::lock_guard lk(mu_);
  for (const auto& e : entries_)
    if (e.ID == id) return e;
  return std::nullopt;
}

std::vector<LedgerEntry> Ledger::Undelivered() const {
  std::lock_guard lk(mu_);
  std::vector<LedgerEntry> out;
  for (const auto& e : entries_)
    if (!e.Refused) out.push_back(e);
  return out;
}

std::vector<LedgerEntry> Ledger::Entries() const {
  std::lock_guard lk(mu_);
  return entries_;
}

Result<void> Ledger::Put(LedgerEntry e) {
  std::lock_guard lk(mu_);
  std::erase_if(entries_, [&](const LedgerEntry& x) { return x.ID == e.ID; });
  entries_.push_back(std::move(e));
  prune();
  return save();
}

Result<void> Ledger::Remove(int64_t id) {
  std::lock_guard lk(mu_);
  if (std::erase_if(entries_, [&](const LedgerEntry& x) { return x.ID == id; }) == 0) return Ok();
  return save();
}

Result<void> Ledger::MarkRefused(int64_t id) {
  std::lock_guard lk(mu_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const LedgerEntry& x) { return x.ID == id; });
  if (it == entries_.end() || it->Refused) return Ok();
  it->Refused = true;
  return save();
}

void Ledger::prune() {
  Time oldest = now_() - kKeep;
  size_t over = entries_.size() > kMaxEntries ? entries_.size() - kMaxEntries : 0;
  size_t i = 0;
  std::erase_if(entries_, [&](const LedgerEntry& e) {
    bool drop = i++ < over || e.At < oldest;
    if (drop && !e.Refused)
      log("итог задания {} так и не доставлен серверу и забыт: журнал хранит не больше {} заданий за {} дней", e.ID,
          kMaxEntries, std::chrono::duration_cast<std::chrono::hours>(kKeep).count() / 24);
    return drop;
  });
}

Result<void> Ledger::save() {
  if (path_.empty()) return Ok();
  json::Array list;
  for (const auto& e : entries_) list.push_back(ToJSON(e));
  auto r = platform::WriteFileAtomic(path_, json::Write(json::Object{{"jobs", std::move(list)}}, 2));
  if (!r) log("журнал напечатанных заданий не записан, прежний файл оставлен: {}", r.error());
  return r;
}

}  // namespace zm::agent
