/*
 * Keeps the last known printer list and answers from it. Refresh replaces the list; lookups by key
 * and the reported filter work on copies of it, so until the first Refresh succeeds no key can be
 * opened. The mutex guards only that list, while the user's choices and profiles are read from the
 * shared configuration.
 */
#include "printer/registry.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/blocking.hpp"
#include "printer/spooler_enumerator.hpp"
#include "printer/tcp_printer.hpp"

namespace asio = boost::asio;

namespace zm::printer {

Registry::Registry(std::shared_ptr<Enumerator> enumerator, std::shared_ptr<config::Config> cfg,
                   std::shared_ptr<healthBook> health, SpoolerPrinter::Opener open)
    : enumerator_(std::move(enumerator)), cfg_(std::move(cfg)), health_(std::move(health)), open_(std::move(open)) {}

asio::awaitable<Result<std::vector<Info>>> Registry::Refresh() {
  auto listing = RunBlocking([e = enumerator_] { return e->List(); });
  auto listed = co_await std::move(listing);
  if (!listed) co_return Fail(listed.error());
  std::vector<Info> list = std::move(*listed);
  // Read after the listing, so network printers added during a slow enumeration are included.
  auto network = cfg_->Read([](const config::Data& d) { return d.Network.value_or(std::vector<config::NetworkPrinter>{}); });
  for (const auto& n : network) list.push_back(NewTCPPrinter(n.Key, n.Name, n.Host, n.Port).info);
  std::stable_sort(list.begin(), list.end(), [](const Info& a, const Info& b) {
    // Label printers come first whatever their name: label "Zebra" stands before office "Alpha".
    if (a.IsLabel != b.IsLabel) return a.IsLabel;
    return a.Name < b.Name;
  });
  // Locked only after the last co_await, so the mutex is never held across a suspension.
  std::lock_guard lk(mu_);
  last_ = list;
  co_return list;
}

std::vector<Info> Registry::All() {
  std::lock_guard lk(mu_);
  return last_;
}

// Network and label printers are offered unless hidden; other queues only once included.
bool Registry::reported(const Info& info) const {
  if (info.Kind == "tcp" || info.IsLabel) return !cfg_->IsHidden(info.Key);
  return cfg_->IsIncluded(info.Key);
}

std::vector<Info> Registry::Reported() {
  std::vector<Info> out;
  for (auto& info : All())
    if (reported(info)) out.push_back(std::move(info));
  return out;
}

void Registry::SetReported(bool on, const Info& info) {
  cfg_->Update([&](config::Data& d) {
    // Has to split printers as reported() does, or the key lands in a list that is not consulted
    // for it. Hidden is the negative list, hence !on.
    if (info.Kind == "tcp" || info.IsLabel) d.Hidden = config::toggle(d.Hidden, info.Key, !on);
    else d.Included = config::toggle(d.Included, info.Key, on);
  });
}

Result<std::shared_ptr<Printer>> Registry::Open(const std::string& key) {
  for (const auto& info : All()) {
    if (info.Key != key) continue;
    if (info.Kind == "tcp") {
      // info.TCP already holds the port in use: a configured 0 became 9100 in Refresh.
      auto p = std::make_shared<TCPPrinter>(NewTCPPrinter(info.Key, info.Name, info.Host, info.TCP));
      p->gate = gate_;
      return p;
    }
    auto p = std::make_shared<SpoolerPrinter>(info, open_);
    p->gate = gate_;
    return p;
  }
  return Fail(fmt::format("принтер «{}» не найден на этом компьютере", key));
}

config::Profile Registry::ProfileFor(const Info& info) {
  // Guesses only replace the built-in defaults: a guessed DPI of 0 or an empty language leaves the
  // default in place.
  config::Profile defaults = config::DefaultProfile();
  if (info.GuessedDPI != 0) defaults.DPI = info.GuessedDPI;
  if (!info.GuessedLanguage.empty()) defaults.Language = info.GuessedLanguage;
  return cfg_->ProfileFor(info.Key, defaults);
}

asio::awaitable<Health> Registry::Health(Info info) {
  // An empty Health reads the same as a healthy printer.
  if (!reported(info)) co_return printer::Health{};
  auto asking = health_->get(std::move(info));
  co_return co_await std::move(asking);
}

std::shared_ptr<Registry> NewSystemRegistry(std::shared_ptr<config::Config> cfg, asio::any_io_executor ex,
                                            LoggerPtr logger) {
  auto spooler = platform::SystemSpooler();
  SpoolerPrinter::Opener open = [spooler](const std::string& name) { return spooler->Open(name); };
  // This short-lived printer needs no gate, since problem() only reads the state and sends
  // nothing.
  auto queueProblem = [open](const Info& info) { return SpoolerPrinter(info, open).problem(); };
  auto health = std::make_shared<healthBook>(std::move(ex), MonoNow, queueProblem, dialOnce, std::move(logger));
  return std::make_shared<Registry>(std::make_shared<SpoolerEnumerator>(spooler), std::move(cfg), std::move(health),
                                    open);
}

}  // namespace zm::printer
