/*
 * Builds the byte stream the clients talk over: it dials TCP and, for https and wss, performs a
 * verified TLS handshake on top. OpenTransport takes its TLS context from ClientTLS, which keeps
 * one per CA file for the life of the process. The names to check are set on the stream before the
 * handshake, because both SNI and verification happen during it. Handshake failures are explained
 * by the certificate check first and by the system's reason otherwise.
 */
#include "net/transport.hpp"

#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "net/dial.hpp"
#include "platform/system_error.hpp"

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

namespace zm::net::detail {
namespace {

bool isIPLiteral(const std::string& host) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

// Requires TLS 1.2 or later and a verified peer. A given file is loaded instead of the system
// store, not in addition to it.
Result<std::shared_ptr<ssl::context>> makeClientTLS(const std::string& caFile) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->set_verify_mode(ssl::verify_peer);
  boost::system::error_code ec;
  if (caFile.empty()) ctx->set_default_verify_paths(ec);
  else ctx->load_verify_file(caFile, ec);
  if (ec) return Fail(Errorf("хранилище сертификатов не прочитано: {}", platform::SystemReason(ec)));
  return ctx;
}

// The certificate checks that fail in practice, in the user's words; the
// library's own words follow in brackets.
std::string_view verifyWords(long verify) {
  switch (verify) {
    case X509_V_ERR_CERT_HAS_EXPIRED: return "срок действия сертификата истёк";
    case X509_V_ERR_CERT_NOT_YET_VALID: return "сертификат ещё не действует";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: return "сертификат выдан другому адресу";
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN: return "сертификат подписан самим сервером";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY: return "сертификат выдан неизвестным центром";
    case X509_V_ERR_CERT_REVOKED: return "сертификат отозван";
    default: return "сертификат не прошёл проверку";
  }
}

// The verification result stays in the SSL object after a failed handshake, so the stream must
// still exist here. X509_V_OK means the failure had another cause, such as a dropped connection.
std::string handshakeReason(TLSStream& s, boost::system::error_code ec) {
  long verify = SSL_get_verify_result(s.native_handle());
  if (verify != X509_V_OK)
    return fmt::format("сертификат сервера не принят: {} [X509: {}]", verifyWords(verify),
                       X509_verify_cert_error_string(verify));
  return platform::SystemReason(ec);
}

}  // namespace

// The lock is held while the store loads, so simultaneous first callers share one context. A
// failure is not remembered and the next call tries again; after a success, later changes to the
// file go unnoticed.
Result<std::shared_ptr<ssl::context>> ClientTLS(const std::string& caFile) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<ssl::context>> made;
  std::lock_guard lk(mu);
  if (auto it = made.find(caFile); it != made.end()) return it->second;
  auto ctx = makeClientTLS(caFile);
  if (ctx) made.emplace(caFile, *ctx);
  return ctx;
}

asio::awaitable<Result<Transport>> OpenTransport(URL url, std::string caFile, Duration dialTimeout) {
  Transport t;
  // The context comes before dialling, so an unreadable store fails without touching the network.
  if (url.TLS()) {
    auto ctx = ClientTLS(caFile);
    if (!ctx) co_return Fail(ctx.error());
    t.ctx = *ctx;
  }
  // dialTimeout ends with the TCP connection; the handshake below has no deadline of its own.
  auto sock = co_await Dial(url.Host, url.Port, dialTimeout);
  if (!sock) co_return Fail(sock.error());
  if (!url.TLS()) {
    t.plain = std::make_unique<TCPStream>(std::move(*sock));
    co_return t;
  }
  // The stream refers to the context, which t.ctx keeps alive.
  t.tls = std::make_unique<TLSStream>(std::move(*sock), *t.ctx);
  // The certificate must name the host we dialled. Names also go into SNI;
  // addresses may not.
  SSL* s = t.tls->native_handle();
  if (isIPLiteral(url.Host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), url.Host.c_str());
  } else {
    SSL_set_tlsext_host_name(s, url.Host.c_str());
    SSL_set1_host(s, url.Host.c_str());
  }
  auto [ec] = co_await t.tls->async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (ec)
    co_return Fail(Errorf("защищённое соединение с {} не установлено: {}", url.Address(), handshakeReason(*t.tls, ec)));
  co_return t;
}

}  // namespace zm::net::detail
