/*
 * Signs claims into text tokens and turns such tokens back into claims. Incoming text takes two
 * steps: openToken checks the signature and returns the claims bytes, then DecodeTicket or
 * DecodePass parses them without checking a signature, so opening must come first. Both steps
 * report failure as ErrBadSignature, and neither compares the expiry time.
 */
#include "lan/tokens.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "core/encoding.hpp"
#include "core/json.hpp"

namespace zm::lan {

namespace {

std::string hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &n);
  // The MAC is raw bytes that may include zeros, so its length n is passed explicitly: 32 for
  // SHA-256.
  return std::string(reinterpret_cast<const char*>(out), n);
}

// Claims must be an object; a wrong type of any known key fails.
template <class F>
Result<void> readObject(std::string_view text, F fields) {
  auto v = json::Parse(text);
  if (!v || !v->is_object()) return Fail(ErrBadSignature);
  json::ObjectReader r(*v);
  fields(r);
  if (!r.Finish()) return Fail(ErrBadSignature);
  return Ok();
}

}  // namespace

std::string derivedKey(std::string_view secret, std::string_view label) { return hmac(secret, label); }

std::string signToken(std::string_view key, std::string_view claims) {
  return Base64URLEncode(claims) + "." + Base64URLEncode(hmac(key, claims));
}

Result<std::string> openToken(std::string_view key, std::string_view token) {
  // The split is at the first dot, so in "a.b.c" the signature part is "b.c".
  size_t dot = token.find('.');
  if (dot == std::string_view::npos) return Fail(ErrBadSignature);
  auto claims = Base64URLDecode(token.substr(0, dot));
  auto sig = Base64URLDecode(token.substr(dot + 1));
  if (!claims || !sig) return Fail(ErrBadSignature);
  std::string want = hmac(key, *claims);
  // CRYPTO_memcmp takes the same time wherever the bytes differ but needs equal lengths; without
  // the size check a short signature would be read past its end.
  if (sig->size() != want.size() || CRYPTO_memcmp(sig->data(), want.data(), want.size()) != 0)
    return Fail(ErrBadSignature);
  return std::move(*claims);
}

std::string EncodePass(const PassClaims& p) {
  return json::Write(json::Object{
      {"connectDeviceId", p.Connector}, {"tsdDeviceId", p.Terminal}, {"companyId", p.Company}, {"exp", p.Expires}});
}

Result<TicketClaims> DecodeTicket(std::string_view text) {
  TicketClaims t;
  auto r = readObject(text, [&](json::ObjectReader& o) {
    o.Field("connectDeviceId", t.Connector)
        .Field("tsdDeviceId", t.Terminal)
        .Field("companyId", t.Company)
        .Field("exp", t.Expires)
        .Field("nonce", t.Nonce);
  });
  // Well-typed claims with an empty terminal or nonce are refused too; Company and Expires get no
  // range check here.
  if (!r || t.Terminal.empty() || t.Nonce.empty()) return Fail(ErrBadSignature);
  return t;
}

Result<PassClaims> DecodePass(std::string_view text) {
  PassClaims p;
  auto r = readObject(text, [&](json::ObjectReader& o) {
    o.Field("connectDeviceId", p.Connector).Field("tsdDeviceId", p.Terminal).Field("companyId", p.Company).Field("exp", p.Expires);
  });
  if (!r || p.Terminal.empty()) return Fail(ErrBadSignature);
  return p;
}

}  // namespace zm::lan
