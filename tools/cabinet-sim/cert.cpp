// A throwaway certificate for the simulator's HTTPS; nothing is kept on disk.
#include <memory>

#include <boost/asio/ip/address.hpp>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "cabinet-sim/sim.hpp"

namespace zm::cabinetsim {
namespace {

// Builds a P-256 key and a self-signed X.509 certificate in memory and returns both as PEM text.
// MakeCertificate fills in the certificate, adds extensions through addExt, signs, writes PEM into
// memory BIOs and copies the text out with drain. The unique_ptr aliases tie each OpenSSL object
// to its own free function, so the early returns release what was already made.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Ext = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

std::string altNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    boost::system::error_code ec;
    (void)boost::asio::ip::make_address(n, ec);
    if (!out.empty()) out += ",";
    out += (ec ? "DNS:" : "IP:") + n;
  }
  return out;
}

// The certificate is passed as both issuer and subject because it signs itself. X509_add_ext
// stores a copy, so ext still frees its own.
bool addExt(X509* x, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  Ext ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  return ext && X509_add_ext(x, ext.get(), -1) == 1;
}

// The BIO keeps ownership of the buffer, so the text must be copied before the BIO is freed.
std::string drain(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

Result<Certificate> MakeCertificate(const std::vector<std::string>& names) {
  if (names.empty()) return Fail(Error("сертификат без имён"));
  Key key(EVP_EC_gen("P-256"));
  Cert x(X509_new());
  if (!key || !x) return Fail(Error("openssl: ключ не создан"));
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), static_cast<long>(time(nullptr)));
  // Starting an hour back tolerates a client whose clock runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 7L * 24 * 3600);
  X509_set_pubkey(x.get(), key.get());
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(names[0].c_str()), -1, -1, 0);
  // Copies the subject, so the CN must already be in it.
  X509_set_issuer_name(x.get(), name);
  // Signing comes last because the signature covers the extensions.
  if (!addExt(x.get(), NID_subject_alt_name, altNames(names)) || !addExt(x.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      X509_sign(x.get(), key.get(), EVP_sha256()) == 0)
    return Fail(Error("openssl: сертификат не подписан"));
  Bio certOut(BIO_new(BIO_s_mem())), keyOut(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(certOut.get(), x.get()) != 1 ||
      PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return Fail(Error("openssl: PEM не записан"));
  return Certificate{drain(certOut.get()), drain(keyOut.get())};
}

}  // namespace zm::cabinetsim
