// Results the cabinet did not get are sent again, with growing pauses, beside
// the poll loop so that a cabinet that does not take them holds up no printing;
// and the copies an earlier run left in a spooler's queue are followed to
// their end.
#include <map>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "agent/agent.hpp"

namespace zm::agent {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

constexpr Duration kResendPauses[] = {1s, 2s, 5s, 10s, 30s, 60s};
constexpr Duration kResendIdle = 60s;
constexpr Duration kUnlinkedCheck = 2s;
constexpr Duration kFollowAgain = 30s;

struct Attempts {
  size_t failed = 0;
  MonoTime due;
};

// The pause before the next attempt when this many resends have failed.
Duration pauseAfter(size_t failed) { return kResendPauses[std::min(failed, std::size(kResendPauses) - 1)]; }

}  // namespace

asio::awaitable<void> Agent::resend(std::shared_ptr<Agent> self, ScopePtr scope) {
  std::map<int64_t, Attempts> tries;
  while (!scope->IsCancelled()) {
    // What the ledger still holds; a result delivered by the poll loop drops out here.
    const Binding from = self->binding();
    std::map<int64_t, Attempts> current;
    for (const auto& e : self->ledger_->Undelivered(from)) {
      auto it = tries.find(e.ID);
      current[e.ID] = it != tries.end() ? it->second : Attempts{0, self->clock_.Mono() + pauseAfter(0)};
    }
    tries = std::move(current);
    bool linked = self->cfg_->Connected();
    MonoTime next = self->clock_.Mono() + (linked ? kResendIdle : kUnlinkedCheck);
    for (auto& [id, a] : tries) {
      if (!linked) break;  // nothing could sign the result
      if (a.due <= self->clock_.Mono()) {
        auto entry = self->ledger_->Find(from, id);
        if (!entry || entry->Refused || !entry->Final()) continue;
        auto op = self->deliver(scope, std::move(*entry), false);
        bool sent = co_await std::move(op);
        if (scope->IsCancelled()) co_return;
        if (!sent) a = {a.failed + 1, self->clock_.Mono() + pauseAfter(a.failed + 1)};
      }
      next = std::min(next, a.due);
    }
    auto sleep = self->clock_.Sleep(scope, std::max<Duration>(next - self->clock_.Mono(), Duration{0}));
    auto more = self->undelivered_.Pending();
    auto r = co_await (std::move(sleep) || std::move(more));
    if (r.index() == 0 && !std::get<0>(r)) co_return;
    self->undelivered_.TryTake();
  }
}

asio::awaitable<void> Agent::recover(std::shared_ptr<Agent> self, ScopePtr scope, std::vector<LedgerEntry> left) {
  for (const auto& e : left)
    self->log("задание {} с прошлого запуска ждёт в очереди печати «{}» (там задание {}): Мостин следит за ним, "
              "повторно оно не печатается",
              e.ID, e.Queue, e.SpoolJob);
  for (bool first = true; !left.empty(); first = false) {
    if (!first && !co_await self->clock_.Sleep(scope, kFollowAgain)) co_return;
    std::vector<LedgerEntry> unknown;
    for (auto& e : left) {
      if (scope->IsCancelled()) co_return;
      auto following = self->follow(scope, e, first);
      if (!co_await std::move(following)) unknown.push_back(std::move(e));
    }
    left = std::move(unknown);
  }
}

asio::awaitable<bool> Agent::follow(ScopePtr scope, LedgerEntry e, bool tellWhy) {
  auto printer = printers_->Open(e.PrinterKey);
  Result<void> r = Ok();
  if (!printer) {
    r = Fail(Errorf("{}: {}", printer::ErrNotFollowed, printer.error()));
  } else {
    auto following = (*printer)->Follow({e.Queue, e.SpoolJob});
    r = co_await std::move(following);
  }
  if (!r && r.error().Is(printer::ErrWatchStopped)) co_return false;  // quitting: looked up at the next start
  if (!r && r.error().Is(printer::ErrNotFollowed)) {
    if (tellWhy) log("задание {}: {}; Мостин проверит снова", e.ID, r.error());
    co_return false;
  }
  JobRecord rec{.ID = e.ID, .PrinterKey = e.PrinterKey, .Name = e.Name, .Bytes = e.Bytes, .At = e.At};
  if (!r) {
    co_await finish(scope, e.Binding, LedgerEntry::kFailed, r.error().Text(), std::move(rec));
  } else if (e.Printed + 1 < e.Copies) {
    (void)ledger_->Put(progressAt(e, e.Printed + 1));
    log("задание {}: напечатано {} из {} копий; остальные напечатаются, когда кабинет предложит задание снова", e.ID,
        e.Printed + 1, e.Copies);
  } else {
    co_await finish(scope, e.Binding, LedgerEntry::kDone, "", std::move(rec));
  }
  co_return true;
}

}  // namespace zm::agent
