// Results the cabinet did not get are sent again, with growing pauses, beside
// the poll loop so that a cabinet that does not take them holds up no printing.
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

struct Attempts {
  size_t failed = 0;
  Time due;
};

// The pause before the next attempt when this many resends have failed.
Duration pauseAfter(size_t failed) { return kResendPauses[std::min(failed, std::size(kResendPauses) - 1)]; }

}  // namespace

asio::awaitable<void> Agent::resend(std::shared_ptr<Agent> self, ScopePtr scope) {
  std::map<int64_t, Attempts> tries;
  while (!scope->IsCancelled()) {
    // What the ledger still holds; a result delivered by the poll loop drops out here.
    std::map<int64_t, Attempts> current;
    for (const auto& e : self->ledger_->Undelivered()) {
      auto it = tries.find(e.ID);
      current[e.ID] = it != tries.end() ? it->second : Attempts{0, self->clock_.Now() + pauseAfter(0)};
    }
    tries = std::move(current);
    bool linked = self->cfg_->Connected();
    Time next = self->clock_.Now() + (linked ? kResendIdle : kUnlinkedCheck);
    for (auto& [id, a] : tries) {
      if (!linked) break;  // nothing could sign the result
      if (a.due <= self->clock_.Now()) {
        auto entry = self->ledger_->Find(id);
        if (!entry || entry->Refused) continue;
        auto op = self->deliver(scope, std::move(*entry), false);
        bool sent = co_await std::move(op);
        if (scope->IsCancelled()) co_return;
        if (!sent) a = {a.failed + 1, self->clock_.Now() + pauseAfter(a.failed + 1)};
      }
      next = std::min(next, a.due);
    }
    auto sleep = self->clock_.Sleep(scope, std::max<Duration>(next - self->clock_.Now(), Duration{0}));
    auto more = self->undelivered_.Pending();
    auto r = co_await (std::move(sleep) || std::move(more));
    if (r.index() == 0 && !std::get<0>(r)) co_return;
    self->undelivered_.TryTake();
  }
}

}  // namespace zm::agent
