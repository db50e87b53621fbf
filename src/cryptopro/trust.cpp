/*
 * Keeps the plug-in's list and the configuration in step: the configuration names the entries
 * written here, and whether the question is decided and was declined. Once, Add and Remove change
 * both under opsMu_; Current may change the configuration too, by forgetting entries gone from the
 * list. The methods ending in Locked expect opsMu_ to be held. mu_ guards just the cached plug-in
 * check and the last logged error; it may be taken inside opsMu_, never the other way round.
 */
#include "cryptopro/trust.hpp"

#include <algorithm>
#include <exception>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/config.hpp"
#include "cryptopro/sites.hpp"
#include "platform/trusted_sites.hpp"

namespace zm::cryptopro {
namespace {

constexpr auto kInstalledFor = std::chrono::seconds(60);
const std::string kPrefix = "доверенные узлы КриптоПро: ";

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

Trust::Trust(std::shared_ptr<config::Config> cfg, LoggerPtr logger, std::shared_ptr<platform::TrustedSites> ops,
             std::vector<std::string> ownSites, MonoFunc now)
    : cfg_(std::move(cfg)), logger_(std::move(logger)), ops_(std::move(ops)), own_(std::move(ownSites)), now_(std::move(now)) {}

// The uninstall lists are long: they are walked at most once a minute.
bool Trust::pluginInstalled() {
  std::lock_guard lk(mu_);
  // An unset checkedAt_ forces the first look. A look at 100 s still answers at 159 s; a call at
  // 160 s walks the lists again.
  if (!checkedAt_ || now_() - *checkedAt_ >= kInstalledFor) {
    installed_ = ops_->Installed();
    checkedAt_ = now_();
  }
  return installed_;
}

// The same failure is logged once, until it changes or a read succeeds.
void Trust::logSitesError(const std::string& text) {
  std::lock_guard lk(mu_);
  if (!text.empty() && text != loggedError_) log(kPrefix + "не удалось прочитать список: " + text);
  loggedError_ = text;
}

std::vector<std::string> Trust::ownEntries(const std::vector<std::string>& list) {
  auto [remembered, decided] = cfg_->CryptoProSites();
  // Kept are those an exact removal would find in the list.
  std::vector<std::string> kept;
  // Taking one entry out shortens the list only if an equal text, ignoring case and outer spaces,
  // is there.
  for (const auto& entry : remembered)
    if (WithoutSites(list, {entry}).size() < list.size()) kept.push_back(entry);
  // The configuration is written only when something is forgotten; a failed write is logged and
  // the shorter list is still returned.
  if (kept.size() < remembered.size())
    if (auto r = cfg_->SetCryptoProSites(kept, decided, cfg_->CryptoProDeclined()); !r)
      log(kPrefix + "не удалось запомнить: " + r.error().Text());
  return kept;
}

State Trust::stateLocked() {
  State s;
  s.declined = cfg_->CryptoProDeclined();
  // Each early return leaves the later flags false, so trusted and added are never claimed without
  // a list that was read.
  if (!ops_->Supported()) return s;
  s.supported = true;
  s.installed = pluginInstalled();
  if (!s.installed) return s;
  auto list = ops_->Sites();
  logSitesError(list ? "" : list.error().Text());
  if (!list) return s;
  s.trusted = std::all_of(own_.begin(), own_.end(), [&](const std::string& site) { return Covers(*list, site); });
  s.added = !ownEntries(*list).empty();
  return s;
}

Result<void> Trust::addLocked() {
  auto list = ops_->Sites();
  if (!list) return Fail(Wrap("прочитать список", list.error()));
  // Saved unchanged with the intent below, so the user's earlier answer stands until the list is
  // really written.
  const bool decided = cfg_->CryptoProSites().second, declined = cfg_->CryptoProDeclined();
  auto [grown, added] = WithSites(*list, own_);
  auto remembered = ownEntries(*list);
  for (const auto& site : added)
    if (!contains(remembered, site)) remembered.push_back(site);
  if (!added.empty()) {
    // Named in the configuration before they are written: a crash between
    // the two leaves an entry the next look forgets, never one we disown.
    if (auto r = cfg_->SetCryptoProSites(remembered, decided, declined); !r) return Fail(Wrap("запомнить намерение", r.error()));
    if (auto r = ops_->SaveSites(grown); !r) return Fail(Wrap("записать список", r.error()));
    log(kPrefix + fmt::format("добавлены {}", fmt::join(added, ", ")));
  }
  // Runs even when nothing was added: it settles the question, so Once does nothing from then on,
  // and clears an earlier refusal.
  if (auto r = cfg_->SetCryptoProSites(remembered, true, false); !r) return Fail(Wrap("запомнить", r.error()));
  return Ok();
}

void Trust::Once() {
  try {
    std::lock_guard lk(opsMu_);
    if (cfg_->CryptoProSites().second) return;
    // Without the plug-in the question stays open for the next start.
    if (!ops_->Supported() || !pluginInstalled()) return;
    if (auto r = addLocked(); !r) log(kPrefix + "не удалось дописать сайт Зенвира: " + r.error().Text());
  } catch (const std::exception& e) {
    log(kPrefix + "сбой: " + e.what());
  }
}

State Trust::Current() {
  std::lock_guard lk(opsMu_);
  return stateLocked();
}

Result<State> Trust::Add() {
  if (!ops_->Supported() || !pluginInstalled()) return Fail(ErrNotInstalled);
  std::lock_guard lk(opsMu_);
  if (auto r = addLocked(); !r) return Fail(Wrap("Не удалось дописать доверенные узлы КриптоПро", r.error()));
  return stateLocked();
}

Result<State> Trust::Remove() {
  if (!ops_->Supported() || !pluginInstalled()) return Fail(ErrNotInstalled);
  std::lock_guard lk(opsMu_);
  auto list = ops_->Sites();
  if (!list) return Fail(Wrap("Не удалось прочитать доверенные узлы КриптоПро", list.error()));
  auto own = ownEntries(*list);
  auto kept = WithoutSites(*list, own);
  // With no own entries in the list nothing is saved to it, yet the refusal is still recorded
  // below.
  if (kept.size() < list->size()) {
    if (auto r = ops_->SaveSites(kept); !r) return Fail(Wrap("Не удалось записать доверенные узлы КриптоПро", r.error()));
    std::vector<std::string> removed;
    for (const auto& entry : *list)
      if (WithoutSites({entry}, own).empty()) removed.push_back(entry);
    log(kPrefix + fmt::format("убраны {}", fmt::join(removed, ", ")));
  }
  // The own names are dropped only after the list is saved; a failed save returns earlier and
  // leaves them for another Remove. Being decided keeps Once from adding the sites again.
  if (auto r = cfg_->SetCryptoProSites({}, true, true); !r) return Fail(Wrap("Не удалось запомнить выбор", r.error()));
  return stateLocked();
}

}  // namespace zm::cryptopro
