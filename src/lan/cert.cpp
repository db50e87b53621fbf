/*
 * Loads the station's certificate and key from a folder, or makes a new self-signed pair there,
 * and computes certificate fingerprints. LoadOrCreateCert tries the two files first and falls back
 * on create, which generates a key, signs a certificate with it, writes both files and puts the
 * same texts through loadPair. Stored and fresh pairs therefore pass one check and get their
 * fingerprint the same way. OpenSSL objects sit in owning pointers, so an early return frees them,
 * and OpenSSL failures carry text from its error queue.
 */
#include "lan/cert.hpp"

#include <chrono>
#include <memory>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/encoding.hpp"
#include "platform/files.hpp"

namespace zm::lan {

namespace {

// The free function is a template argument, so the deleter stores nothing. unique_ptr skips it for
// null, so a failed OpenSSL constructor simply yields an empty pointer to test.
template <class T, void (*F)(T*)>
struct Freer {
  void operator()(T* p) const { F(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Freer<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using Big = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>>;
using Name = std::unique_ptr<X509_NAME, Freer<X509_NAME, X509_NAME_free>>;
using Ext = std::unique_ptr<X509_EXTENSION, Freer<X509_EXTENSION, X509_EXTENSION_free>>;
using Integer = std::unique_ptr<ASN1_INTEGER, Freer<ASN1_INTEGER, ASN1_INTEGER_free>>;

// The library's last complaint.
Error sslError() {
  // This takes the oldest entry of the thread's queue; clearing the rest keeps leftovers out of
  // the message of a later, unrelated failure.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return Error("openssl: неизвестная ошибка");
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return Error(buf);
}

// The BIO reads the caller's bytes in place, so text must outlive it.
Bio memory(std::string_view text) { return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

std::string drain(BIO* b) {
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, hence the copy before the BIO is freed.
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

Result<Cert> parseCert(const std::string& pem) {
  auto b = memory(pem);
  Cert c(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
  if (!c) return Fail(Wrap("сертификат", sslError()));
  return c;
}

Result<std::string> fingerprintOf(X509* c) {
  // With a null output i2d_X509 only measures. The second call writes and moves p past the end,
  // which is why p is separate from der's own pointer.
  int n = i2d_X509(c, nullptr);
  if (n <= 0) return Fail(sslError());
  std::string der(static_cast<size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(c, &p);
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), sum);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(sum), sizeof sum));
}

// The pair as the files hold it, checked to belong together.
Result<LoadedCert> loadPair(const std::string& certPEM, const std::string& keyPEM) {
  auto c = parseCert(certPEM);
  if (!c) return Fail(c.error());
  auto kb = memory(keyPEM);
  Key k(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  if (!k) return Fail(Wrap("ключ", sslError()));
  // Two files can each parse and still come from different pairs, so the public halves are
  // compared.
  if (X509_check_private_key(c->get(), k.get()) != 1) return Fail(Wrap("ключ не от этого сертификата", sslError()));
  auto fp = fingerprintOf(c->get());
  if (!fp) return Fail(fp.error());
  return LoadedCert{*fp, Certificate{certPEM, keyPEM}};
}

Result<LoadedCert> loadFiles(const std::filesystem::path& folder) {
  auto cert = platform::ReadFile(folder / kCertFile);
  if (!cert) return Fail(cert.error());
  auto key = platform::ReadFile(folder / kKeyFile);
  if (!key) return Fail(key.error());
  return loadPair(*cert, *key);
}

// Ten calendar years on, as the calendar counts them (29 February moves on).
time_t tenYearsOn(std::chrono::sys_seconds now) {
  using namespace std::chrono;
  auto day = floor<days>(now);
  year_month_day ymd{day};
  // Only the year changes, so 29 February 2028 gives 29 February 2038, which does not exist;
  // sys_days counts it as 1 March 2038. The time of day is added back as now - day.
  year_month_day later{ymd.year() + years(10), ymd.month(), ymd.day()};
  return system_clock::to_time_t(sys_days(later) + (now - day));
}

bool addExtension(X509* c, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject, being self-signed.
  X509V3_set_ctx(&ctx, c, c, nullptr, nullptr, 0);
  Ext e(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  // X509_add_ext stores a copy, so e still frees its own object.
  return e && X509_add_ext(c, e.get(), -1) == 1;
}

Result<Cert> makeCert(EVP_PKEY* key, ASN1_INTEGER* serial) {
  Cert c(X509_new());
  Name name(X509_NAME_new());
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // The chain stops at the first failing step. Version value 2 means X.509 v3, which extensions
  // require. Signing comes last because the signature covers all the fields set before it;
  // X509_sign returns the signature's length, hence the test for more than 0.
  bool ok = c && name && X509_set_version(c.get(), 2) == 1 && X509_set_serialNumber(c.get(), serial) == 1 &&
            X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(kCertName), -1, -1, 0) == 1 &&
            X509_set_subject_name(c.get(), name.get()) == 1 && X509_set_issuer_name(c.get(), name.get()) == 1 &&
            ASN1_TIME_set(X509_getm_notBefore(c.get()), std::chrono::system_clock::to_time_t(now - std::chrono::hours(1))) &&
            ASN1_TIME_set(X509_getm_notAfter(c.get()), tenYearsOn(now)) && X509_set_pubkey(c.get(), key) == 1 &&
            addExtension(c.get(), NID_key_usage, "critical,digitalSignature") &&
            addExtension(c.get(), NID_ext_key_usage, "serverAuth") && X509_sign(c.get(), key, EVP_sha256()) > 0;
  if (!ok) return Fail(sslError());
  return c;
}

Result<LoadedCert> create(const std::filesystem::path& folder) {
  Key key(EVP_EC_gen("P-256"));
  if (!key) return Fail(Wrap("ключ сертификата", sslError()));
  Big bn(BN_new());
  // A random 128-bit serial tells a remade certificate from its predecessor, which bore the same
  // name.
  if (!bn || BN_rand(bn.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1)
    return Fail(Wrap("номер сертификата", sslError()));
  Integer serial(BN_to_ASN1_INTEGER(bn.get(), nullptr));
  if (!serial) return Fail(Wrap("номер сертификата", sslError()));
  auto cert = makeCert(key.get(), serial.get());
  if (!cert) return Fail(Wrap("выпуск сертификата", cert.error()));

  Bio kb(BIO_new(BIO_s_mem())), cb(BIO_new(BIO_s_mem()));
  // The traditional form of an EC key is SEC 1, "EC PRIVATE KEY".
  if (!kb || PEM_write_bio_PrivateKey_traditional(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return Fail(Wrap("запись ключа", sslError()));
  if (!cb || PEM_write_bio_X509(cb.get(), cert->get()) != 1) return Fail(Wrap("запись сертификата", sslError()));
  std::string keyPEM = drain(kb.get()), certPEM = drain(cb.get());
  // If the key is written and the certificate then fails, the next load finds the certificate
  // missing, damaged or not matching the key, and a new pair is made.
  if (auto r = platform::WriteFileOwnerOnly(folder / kKeyFile, keyPEM); !r) return Fail(Wrap("запись ключа", r.error()));
  if (auto r = platform::WriteFileReadable(folder / kCertFile, certPEM); !r)
    return Fail(Wrap("запись сертификата", r.error()));
  auto loaded = loadPair(certPEM, keyPEM);
  if (!loaded) return Fail(Wrap("чтение сертификата", loaded.error()));
  return loaded;
}

}  // namespace

Result<LoadedCert> LoadOrCreateCert(const std::filesystem::path& folder) {
  auto loaded = loadFiles(folder);
  if (loaded) return loaded;
  if (!loaded.error().Is(platform::ErrNotExist)) {
    // A damaged or mismatched pair is replaced.
    std::error_code ignored;
    std::filesystem::remove(folder / kCertFile, ignored);
    std::filesystem::remove(folder / kKeyFile, ignored);
  }
  return create(folder);
}

Result<std::string> Fingerprint(const std::string& certPEM) {
  auto c = parseCert(certPEM);
  if (!c) return Fail(c.error());
  return fingerprintOf(c->get());
}

}  // namespace zm::lan
