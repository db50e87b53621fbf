/*
 * Signs messages with Ed25519 keys held as PEM text and makes new ones, through OpenSSL. No key is
 * kept between calls: Sign and PublicKeyBase64 each parse the PEM through readKey and pass its
 * error on. OpenSSL objects sit in unique_ptrs, so early returns free them.
 */
#include "update-server/sign.hpp"

#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "core/encoding.hpp"

namespace zm::updatesim {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Result<Key> readKey(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  Key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
  // PEM can hold other kinds of key, such as RSA; refusing them here lets the callers count on
  // Ed25519's fixed sizes.
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return Fail("not an Ed25519 private key");
  return key;
}

}  // namespace

Result<std::string> Sign(std::string_view keyPEM, std::string_view message) {
  auto key = readKey(keyPEM);
  if (!key) return Fail(key.error());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string sig(64, '\0');
  size_t len = sig.size();
  // Ed25519 hashes internally, so no digest is named and the message goes in whole in one call. On
  // entry len is the buffer's room, afterwards the bytes written.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    return Fail("signing failed");
  sig.resize(len);
  return sig;
}

Result<std::string> PublicKeyBase64(std::string_view keyPEM) {
  auto key = readKey(keyPEM);
  if (!key) return Fail(key.error());
  std::string raw(32, '\0');
  size_t len = raw.size();
  if (EVP_PKEY_get_raw_public_key(key->get(), reinterpret_cast<unsigned char*>(raw.data()), &len) != 1)
    return Fail("no public key");
  raw.resize(len);
  // 32 raw bytes become 44 characters, the last one padding.
  return Base64Encode(raw);
}

std::string NewKeyPEM() {
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  Key key(raw, EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // The data belongs to the BIO, so it is copied out before the BIO is freed on return.
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace zm::updatesim
