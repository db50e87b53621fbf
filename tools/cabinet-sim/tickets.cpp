// Tickets for handheld terminals, signed as the cabinet signs them: the
// claims' JSON and an HMAC-SHA-256 of it under a key derived from the
// computer's device secret with the ticket label, both in URL-safe Base64.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "cabinet-sim/impl.hpp"
#include "core/encoding.hpp"
#include "core/random.hpp"
#include "lan/tokens.hpp"

namespace zm::cabinetsim {

namespace {

// Returns the raw 32 bytes of the digest, not hex; they may include zero bytes, so the length is
// passed explicitly.
std::string hmacSHA256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &n);
  return std::string(reinterpret_cast<const char*>(out), n);
}

}  // namespace

std::string SignTicket(const std::string& secret, const TicketRequest& t, const std::string& connector, int64_t company) {
  // A nonzero Expires is used as it is, in Unix seconds, even if already past. Otherwise it is now
  // plus TTL, rounded down: 1000.7 s plus 60 s gives 1060.
  int64_t exp = t.Expires != 0 ? t.Expires
                               : std::chrono::floor<std::chrono::seconds>(WallNow() + t.TTL).time_since_epoch().count();
  std::string claims = json::Write(json::Object{{"connectDeviceId", connector},
                                                {"tsdDeviceId", t.Terminal},
                                                {"companyId", company},
                                                {"exp", exp},
                                                {"nonce", t.Nonce.empty() ? randomID(16) : t.Nonce}});
  // The secret is the HMAC key and the label the message; the derived bytes then sign the claims.
  std::string key = hmacSHA256(secret, lan::kTicketLabel);
  // The signature covers the JSON text before encoding, so a check must use the decoded bytes
  // exactly, not JSON written anew.
  return Base64URLEncode(claims) + "." + Base64URLEncode(hmacSHA256(key, claims));
}

// Holds mu while signing because d points into devices. A zero Company means the device's own.
Result<std::string> Server::Impl::IssueTicket(const std::string& deviceID, const TicketRequest& t) {
  std::lock_guard lk(mu);
  auto d = devices.find(deviceID);
  if (d == devices.end()) return Fail("Устройство не найдено");
  if (t.Terminal.empty()) return Fail("нет terminalId");
  return SignTicket(d->second.Secret, t, deviceID, t.Company != 0 ? t.Company : d->second.CompanyID);
}

Result<std::string> Server::IssueTicket(const std::string& deviceID, const TicketRequest& t) {
  return impl_->IssueTicket(deviceID, t);
}

}  // namespace zm::cabinetsim
