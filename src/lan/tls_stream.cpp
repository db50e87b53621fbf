#include "lan/tls_stream.hpp"

#include <boost/asio/ssl/error.hpp>
#include <openssl/err.h>

namespace asio = boost::asio;

namespace zm::lan {

namespace tls {

namespace {

// A drained input BIO is replaced once it has carried this much, so a large
// label does not leave its buffer behind.
constexpr size_t kRenewAfter = kChunk;

BIO* newMemory() {
  BIO* b = BIO_new(BIO_s_mem());
  if (!b) throw std::bad_alloc();
  // Drained means empty, not end of data.
  BIO_set_mem_eof_return(b, -1);
  return b;
}

}  // namespace

Core::Core(asio::ip::tcp::socket sock, SSL_CTX* ctx) : next(std::move(sock)), ssl(SSL_new(ctx)) {
  if (!ssl) throw std::bad_alloc();
  SSL_set_accept_state(ssl);
  SSL_set0_rbio(ssl, newMemory());
  SSL_set0_wbio(ssl, newMemory());
}

Core::~Core() { SSL_free(ssl); }

Step Core::outcome(int ret) {
  if (ret == 1) return Step{true};
  int kind = SSL_get_error(ssl, ret);
  if (kind == SSL_ERROR_WANT_READ) return Step{false, true};
  if (kind == SSL_ERROR_ZERO_RETURN) return Step{false, false, asio::error::eof};
  unsigned long code = ERR_get_error();
  // Like Asio's TLS stream: an OpenSSL failure carries its own code.
  if (code != 0) return Step{false, false, error_code(static_cast<int>(code), asio::error::get_ssl_category())};
  return Step{false, false, asio::ssl::error::stream_truncated};
}

Step Core::Handshake() {
  ERR_clear_error();
  return outcome(SSL_do_handshake(ssl));
}

Step Core::Read(void* data, size_t size, size_t& got) {
  ERR_clear_error();
  got = 0;
  Step s = outcome(SSL_read_ex(ssl, data, size, &got));
  if (s.ok) renewInput();
  return s;
}

Step Core::Write(const void* data, size_t size) {
  ERR_clear_error();
  size_t written = 0;
  return outcome(SSL_write_ex(ssl, data, size, &written));
}

Step Core::Shutdown() {
  ERR_clear_error();
  int ret = SSL_shutdown(ssl);
  // 0: our close_notify is out; the peer's is not awaited.
  return ret >= 0 ? Step{true} : outcome(ret);
}

void Core::Feed(const unsigned char* data, size_t size) {
  if (size == 0) return;
  if (BIO_write(SSL_get_rbio(ssl), data, static_cast<int>(size)) != static_cast<int>(size)) throw std::bad_alloc();
  fed_ += size;
}

void Core::renewInput() {
  BIO* in = SSL_get_rbio(ssl);
  if (fed_ <= kRenewAfter || BIO_ctrl_pending(in) != 0) return;
  SSL_set0_rbio(ssl, newMemory());
  fed_ = 0;
}

Bytes Core::TakeOutput() {
  BIO* out = SSL_get_wbio(ssl);
  size_t pending = BIO_ctrl_pending(out);
  if (pending == 0) return {};
  Bytes bytes(pending);
  BIO_read(out, bytes.data(), static_cast<int>(pending));
  // A fresh BIO: the drained one would keep its largest size.
  if (pending > kChunk) SSL_set0_wbio(ssl, newMemory());
  return bytes;
}

std::unique_ptr<unsigned char[]> newChunk(size_t size) { return std::unique_ptr<unsigned char[]>(new unsigned char[size]); }

error_code readFailure(error_code ec) {
  if (ec == asio::error::eof) return asio::ssl::error::stream_truncated;
  return ec;
}

}  // namespace tls

void TlsStream::shutdown(tls::error_code& ec) {
  ec = {};
  tls::Step s = core_->Shutdown();
  tls::Bytes out = core_->TakeOutput();
  if (!out.empty()) asio::write(core_->next.socket(), asio::buffer(out), ec);
  if (!ec && !s.ok) ec = s.ec;
}

void teardown(boost::beast::role_type role, TlsStream& stream, boost::system::error_code& ec) {
  stream.shutdown(ec);
  using boost::beast::websocket::teardown;
  boost::system::error_code tcp;
  teardown(role, stream.next_layer().socket(), ec ? tcp : ec);
}

}  // namespace zm::lan
