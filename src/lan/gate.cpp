/*
 * Admits terminals by a signed ticket or pass and issues a new pass on success. Admit takes one
 * identity snapshot and one time, opens the token with a key derived from the secret, checks its
 * claims and then looks for a revocation. Used nonces and revocations share one mutex and are
 * pruned as new ones are added.
 */
#include "lan/gate.hpp"

namespace zm::lan {

namespace {

constexpr auto kPassLife = std::chrono::hours(12);
// As long as a pass lives, so a pass issued before the revocation does not outlast it.
constexpr auto kRevokedFor = std::chrono::hours(12);
constexpr auto kNonceGrace = std::chrono::seconds(60);

Time fromUnix(int64_t seconds) {
  // Far-off values are clamped rather than overflowing the nanosecond clock.
  constexpr int64_t kLimit = 9'000'000'000;
  // The limit is 9.0e18 ns, below the int64 maximum of about 9.22e18, which leaves room for
  // kNonceGrace.
  return Time(std::chrono::seconds(std::clamp<int64_t>(seconds, -kLimit, kLimit)));
}

// The checks a ticket and a pass share, in their order.
Result<void> checkClaims(const Identity& id, const std::string& connector, int64_t company, int64_t exp, Time now) {
  // Expiry is inclusive: a token whose exp equals now still passes.
  if (fromUnix(exp) < now) return Fail(ErrExpired);
  if (connector != id.DeviceID) return Fail(ErrOtherConnector);
  if (company != id.CompanyID) return Fail(ErrOtherCompany);
  return Ok();
}

}  // namespace

Gate::Gate(std::function<Identity()> identity, NowFunc now) : identity_(std::move(identity)), now_(std::move(now)) {}

Result<Admission> Gate::Admit(const std::string& ticket, const std::string& pass) {
  Identity id = identity_();
  if (id.Secret.empty() || id.DeviceID.empty()) return Fail(ErrOtherConnector);
  Time now = now_();
  Result<std::string> terminal = Fail(ErrBadSignature);
  // A ticket that fails does not fall back on the pass. With neither given, the initial
  // ErrBadSignature stands.
  if (!ticket.empty()) terminal = checkTicket(id, ticket, now);
  else if (!pass.empty()) terminal = checkPass(id, pass, now);
  if (!terminal) return Fail(terminal.error());
  if (isRevoked(*terminal)) return Fail(ErrTerminalRevoked);

  auto exp = std::chrono::floor<std::chrono::seconds>(now + kPassLife).time_since_epoch().count();
  std::string claims = EncodePass({id.DeviceID, *terminal, id.CompanyID, exp});
  return Admission{*terminal, signToken(derivedKey(id.Secret, kPassLabel), claims)};
}

Result<std::string> Gate::checkTicket(const Identity& id, const std::string& ticket, Time now) {
  auto opened = openToken(derivedKey(id.Secret, kTicketLabel), ticket);
  if (!opened) return Fail(opened.error());
  auto t = DecodeTicket(*opened);
  if (!t) return Fail(t.error());
  if (auto r = checkClaims(id, t->Connector, t->Company, t->Expires, now); !r) return Fail(r.error());
  // One locked check-and-insert: two connections with one ticket cannot both pass.
  std::lock_guard lk(mu_);
  std::erase_if(nonces_, [&](const auto& kv) { return kv.second < now; });
  if (nonces_.contains(t->Nonce)) return Fail(ErrTicketUsed);
  // The nonce outlives its ticket by 60 s: once it is forgotten, the expiry check above already
  // refuses the ticket.
  nonces_.emplace(t->Nonce, fromUnix(t->Expires) + kNonceGrace);
  return t->Terminal;
}

Result<std::string> Gate::checkPass(const Identity& id, const std::string& pass, Time now) {
  auto opened = openToken(derivedKey(id.Secret, kPassLabel), pass);
  if (!opened) return Fail(opened.error());
  auto p = DecodePass(*opened);
  if (!p) return Fail(p.error());
  // No nonce is recorded here, so a terminal can reconnect with the same pass until it expires.
  if (auto r = checkClaims(id, p->Connector, p->Company, p->Expires, now); !r) return Fail(r.error());
  return p->Terminal;
}

void Gate::Revoke(const std::string& terminal) {
  Time now = now_();
  std::lock_guard lk(mu_);
  std::erase_if(revoked_, [&](const auto& kv) { return kv.second < now; });
  revoked_[terminal] = now + kRevokedFor;
}

bool Gate::isRevoked(const std::string& terminal) {
  Time now = now_();
  std::lock_guard lk(mu_);
  auto it = revoked_.find(terminal);
  return it != revoked_.end() && now < it->second;
}

}  // namespace zm::lan
