/*
 * Starts the station's server and keeps the cabinet informed of its address. Run starts the server
 * if enabled, then loops over sync, which reports when the combined text of addresses, port,
 * fingerprint and switch differs from lastSent_. SetEnabled and BindingChanged clear that text and
 * signal wake_, which forces a new report. The mutex guards the shared state but is not held while
 * a report is awaited.
 */
#include "lan/manager.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/ranges.h>

#include "lan/cert.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace zm::lan {

namespace {

constexpr auto kEvery = std::chrono::seconds(60);
constexpr auto kReportWait = std::chrono::seconds(15);

}  // namespace

json::Object ToJSON(const Status& s) {
  json::Object o{{"enabled", s.Enabled}, {"port", s.Port}, {"addresses", json::StringList(s.Addresses)}};
  if (!s.Error.empty()) o["error"] = s.Error;
  o["linked"] = s.Linked;
  o["reported"] = s.Reported;
  return o;
}

Manager::Manager(ManagerDeps deps) : deps_(std::move(deps)) {}

int Manager::ConfiguredPort() const { return deps_.Port ? deps_.Port() : 0; }

Result<void> Manager::start() {
  // Held through certificate loading and the server's start, so Run and SetEnabled cannot both
  // open a listener. A loaded certificate is kept, so a retry after a failed port does not read it
  // again.
  std::lock_guard lk(mu_);
  if (running_) return Ok();
  if (!certLoaded_) {
    auto loaded = LoadOrCreateCert(deps_.Dir);
    if (!loaded) {
      lastError_ = loaded.error().Text();
      return Fail(loaded.error());
    }
    cert_ = std::move(loaded->Cert);
    fingerprint_ = std::move(loaded->Fingerprint);
    certLoaded_ = true;
  }
  int port = ConfiguredPort();
  auto started = deps_.Server->Start(port == 0 ? kDefaultPort : port, cert_);
  if (!started) {
    lastError_ = started.error().Text();
    return Fail(started.error());
  }
  running_ = true;
  lastError_.clear();
  return Ok();
}

Result<void> Manager::SetEnabled(bool on) {
  // The setting is saved first; if that fails, nothing starts and no report is forced. A failed
  // start leaves the setting saved.
  if (auto r = deps_.SetEnabled(on); !r) return Fail(Wrap("настройка не сохранилась", r.error()));
  Result<void> started = Ok();
  if (on) started = start();
  {
    std::lock_guard lk(mu_);
    lastSent_.clear();  // the next round reports even if nothing else changed
  }
  wake_.Signal();
  return started;
}

void Manager::BindingChanged() {
  {
    std::lock_guard lk(mu_);
    lastSent_.clear();
    ++binding_;
  }
  wake_.Signal();
}

asio::awaitable<void> Manager::Run(ScopePtr scope) {
  if (deps_.Enabled()) {
    if (auto r = start(); !r) log("станция на ТСД: {}", r.error());
  }
  for (;;) {
    auto round = sync(scope);
    co_await std::move(round);
    // A wake that came during the round is kept for the wait below.
    auto sleep = deps_.Sleep(scope, kEvery);
    auto woken = wake_.Pending();
    // Index 1 means the wake finished first; its signal is then taken so that it does not end the
    // next wait too.
    auto r = co_await (std::move(sleep) || std::move(woken));
    if (scope->IsCancelled()) co_return;
    if (r.index() == 1) wake_.TryTake();
  }
}

asio::awaitable<void> Manager::sync(ScopePtr scope) {
  if (!deps_.Connected()) co_return;
  bool enabled = deps_.Enabled();
  std::string fingerprint, lastSent;
  uint64_t binding = 0;
  {
    std::lock_guard lk(mu_);
    if (!running_) co_return;  // a station that never started is not reported
    fingerprint = fingerprint_;
    lastSent = lastSent_;
    // Taken together with lastSent and compared after the report, to notice a binding change that
    // happened while it was awaited.
    binding = binding_;
  }
  auto addresses = deps_.Addresses();
  if (!addresses || addresses->empty()) co_return;
  int port = deps_.Server->Port();
  std::string key = fmt::format("[{}]|{}|{}|{}", fmt::join(*addresses, " "), port, fingerprint, enabled);
  if (key == lastSent) co_return;
  auto limit = scope->WithTimeout(co_await asio::this_coro::executor, kReportWait);
  auto reporting = deps_.Report(limit, LANReport{*addresses, port, fingerprint, enabled});
  auto reported = co_await std::move(reporting);
  limit->Cancel();
  if (!reported) {
    log("станция на ТСД: адрес не сообщён серверу: {}", reported.error());
    // lastSent_ stays as it was, so the next round, in 60 s or on a wake, tries again.
    co_return;
  }
  {
    std::lock_guard lk(mu_);
    if (binding != binding_) co_return;  // the next round reports to the new cabinet
    lastSent_ = key;
  }
  log("станция на ТСД: сервер знает адрес, порт {}, адресов {}", port, addresses->size());
}

Status Manager::Status() {
  auto addresses = deps_.Addresses ? deps_.Addresses() : Result<std::vector<std::string>>(std::vector<std::string>{});
  // Qualified because inside the class Status names this method.
  lan::Status s;
  s.Enabled = deps_.Enabled();
  s.Linked = deps_.Connected();
  if (addresses) s.Addresses = std::move(*addresses);
  std::lock_guard lk(mu_);
  s.Port = running_ ? deps_.Server->Port() : 0;
  s.Error = lastError_;
  // False after a switch or binding change until a new report succeeds.
  s.Reported = running_ && !lastSent_.empty();
  return s;
}

}  // namespace zm::lan
