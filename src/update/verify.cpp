// What makes a downloaded file trusted: its checksum, its size and the
// release key's signature over its digest.
#include <algorithm>
#include <cctype>
#include <memory>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "core/encoding.hpp"
#include "update/detail.hpp"
#include "update/update.hpp"

#ifndef ZM_UPDATE_KEY
#error "ZM_UPDATE_KEY is the public key that signs updates"
#endif

namespace zm::update {

// The key comes from the build, which stops at the #error above when the macro is not defined.
std::string_view SigningKey() { return ZM_UPDATE_KEY; }

std::string detail::sha256(std::string_view data) {
  // Sized beforehand because SHA256 writes straight into the buffer. The result is raw bytes, not
  // hex: Verify encodes it for the checksum and passes it raw to the signature check.
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

namespace {

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  // The form with both ends also compares lengths, so a shortened checksum does not match by its
  // prefix. The casts are needed because tolower is undefined for negative char values.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return std::tolower((unsigned char)x) == std::tolower((unsigned char)y); });
}

// Plain Ed25519: the message is the digest itself, no pre-hashing, no context.
bool ed25519Verify(std::string_view message, std::string_view signature, std::string_view key) {
  // The smart pointers free the key and the context on each way out; either may be null, which the
  // test below turns into a refusal.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                  key.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest type must be null for Ed25519, which hashes internally; naming one makes the call
  // fail.
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Compared with 1 because OpenSSL may report an error as a negative number, which would count as
  // true.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace

Result<void> VerifySignature(std::string_view digest, std::string_view signature, std::string_view key) {
  if (signature.empty()) return Fail("обновление не подписано");
  auto k = Base64Decode(key);
  // 32 bytes is the length of an Ed25519 public key and 64 that of a signature. Testing them here
  // lets the message say which of the two is broken; ed25519Verify would only say no.
  if (!k || k->size() != 32) return Fail("встроенный ключ подписи повреждён");
  auto s = Base64Decode(signature);
  if (!s || s->size() != 64) return Fail("подпись обновления повреждена");
  if (!ed25519Verify(digest, *s, *k)) return Fail("подпись обновления неверна");
  return Ok();
}

Result<void> Verify(std::string_view bytes, const Manifest& m, std::string_view key) {
  // Computed once from the bytes received and used twice, so the signature is checked against the
  // actual file and not against the manifest's SHA256 text.
  std::string digest = detail::sha256(bytes);
  if (!sameIgnoringCase(HexEncode(digest), m.SHA256)) return Fail("контрольная сумма обновления не совпадает");
  // The sign is tested first: a Size of -1 skips the check instead of turning into a huge unsigned
  // number.
  if (m.Size > 0 && static_cast<uint64_t>(m.Size) != bytes.size()) return Fail("размер обновления не совпадает");
  return VerifySignature(digest, m.Signature, key);
}

}  // namespace zm::update
