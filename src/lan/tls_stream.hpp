// A server-side TLS stream over a TCP stream that keeps no buffers while a
// connection is idle. OpenSSL reads and writes two memory BIOs that are
// replaced once drained; ciphertext from the peer arrives in a small chunk
// that lives for one socket read only. Beast's WebSocket stream runs on it.
#pragma once

#include <memory>
#include <vector>

#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <openssl/ssl.h>

namespace zm::lan {

namespace tls {

using boost::system::error_code;
using Bytes = std::vector<unsigned char>;

// Ciphertext read from the socket at a time. An operation's first read is
// small: an idle connection's read waits on it, and terminals' messages are
// short.
inline constexpr size_t kFirstChunk = 512;
inline constexpr size_t kChunk = 4096;
// Plaintext handed to OpenSSL per write: one full record.
inline constexpr size_t kRecord = 16384;

// What one OpenSSL call left to do.
struct Step {
  bool ok = false;        // the call succeeded
  bool wantRead = false;  // it needs more ciphertext
  error_code ec;          // why it failed otherwise
};

// The connection's OpenSSL state and its socket. Stays put while the
// stream that owns it moves.
struct Core {
  Core(boost::asio::ip::tcp::socket sock, SSL_CTX* ctx);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  Step Handshake();
  Step Read(void* data, size_t size, size_t& got);
  Step Write(const void* data, size_t size);
  Step Shutdown();
  // Ciphertext that arrived from the peer.
  void Feed(const unsigned char* data, size_t size);
  // Everything OpenSSL has written for the peer, taken out of it.
  Bytes TakeOutput();

  boost::beast::tcp_stream next;
  SSL* ssl = nullptr;

 private:
  Step outcome(int ret);
  void renewInput();

  size_t fed_ = 0;  // bytes fed into the input BIO since it was made
};

std::unique_ptr<unsigned char[]> newChunk(size_t size);
// The end of the socket's data: a clean TCP close without close_notify is a
// truncation, as Asio's own TLS stream says.
error_code readFailure(error_code ec);

// One composed operation: runs OpenSSL calls, writes what they produce, reads
// when they want more, and never completes inside its initiating call.
template <class Derived>
struct Op {
  Core* core;
  enum class Stage { start, flushing, reading, finishing } stage = Stage::start;
  Bytes out;
  std::unique_ptr<unsigned char[]> chunk;
  size_t reads = 0;
  Step last;
  error_code result;
  size_t done = 0;

  template <class Self>
  void operator()(Self& self, error_code ec = {}, size_t n = 0) {
    switch (stage) {
      case Stage::finishing:
        return self.complete(result, done);
      case Stage::flushing:
        out = Bytes();
        if (ec) return finish(self, ec);
        return after(self);
      case Stage::reading:
        if (ec) {
          chunk.reset();
          return finish(self, readFailure(ec));
        }
        core->Feed(chunk.get(), n);
        chunk.reset();
        break;
      case Stage::start:
        break;
    }
    run(self);
  }

  // Calls OpenSSL once more and writes out whatever it produced.
  template <class Self>
  void run(Self& self) {
    last = static_cast<Derived*>(this)->call();
    out = core->TakeOutput();
    if (out.empty()) return after(self);
    stage = Stage::flushing;
    boost::asio::async_write(core->next, boost::asio::buffer(out), std::move(self));
  }

  template <class Self>
  void after(Self& self) {
    if (last.ok) return finish(self, {});
    if (!last.wantRead) return finish(self, last.ec);
    stage = Stage::reading;
    size_t size = reads++ == 0 ? kFirstChunk : kChunk;
    chunk = newChunk(size);
    core->next.async_read_some(boost::asio::buffer(chunk.get(), size), std::move(self));
  }

  template <class Self>
  void finish(Self& self, error_code ec) {
    if (stage != Stage::start) return self.complete(ec, ec ? 0 : done);
    stage = Stage::finishing;
    result = ec;
    if (ec) done = 0;
    boost::asio::post(core->next.get_executor(), std::move(self));
  }
};

struct HandshakeOp : Op<HandshakeOp> {
  Step call() { return core->Handshake(); }
};

struct ShutdownOp : Op<ShutdownOp> {
  Step call() { return core->Shutdown(); }
};

template <class Buffers>
struct ReadOp : Op<ReadOp<Buffers>> {
  Buffers buffers;
  Step call() {
    auto b = boost::beast::buffers_front(buffers);
    if (b.size() == 0) return Step{true};
    return this->core->Read(b.data(), b.size(), this->done);
  }
};

// Hands OpenSSL up to one record of the caller's bytes in one piece, so a
// frame's header and payload go out in one record.
template <class Buffers>
struct WriteOp : Op<WriteOp<Buffers>> {
  Buffers buffers;
  Step call() {
    auto prefix = boost::beast::buffers_prefix(kRecord, buffers);
    size_t size = boost::asio::buffer_size(prefix);
    if (size == 0) return Step{true};
    auto first = boost::beast::buffers_front(prefix);
    Step s;
    if (first.size() == size) {
      s = this->core->Write(first.data(), size);
    } else {
      auto flat = std::make_unique<unsigned char[]>(size);
      boost::asio::buffer_copy(boost::asio::buffer(flat.get(), size), prefix);
      s = this->core->Write(flat.get(), size);
    }
    if (s.ok) this->done = size;
    return s;
  }
};

}  // namespace tls

class TlsStream {
 public:
  using next_layer_type = boost::beast::tcp_stream;
  using lowest_layer_type = boost::beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;

  TlsStream(boost::asio::ip::tcp::socket sock, SSL_CTX* ctx)
      : core_(std::make_unique<tls::Core>(std::move(sock), ctx)) {}

  executor_type get_executor() { return core_->next.get_executor(); }
  next_layer_type& next_layer() { return core_->next; }
  const next_layer_type& next_layer() const { return core_->next; }

  template <class Token>
  auto async_handshake(Token&& token) {
    return boost::asio::async_compose<Token, void(tls::error_code, size_t)>(tls::HandshakeOp{{core_.get()}}, token,
                                                                            core_->next);
  }
  // Sends close_notify; does not wait for the peer's.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return boost::asio::async_compose<Token, void(tls::error_code, size_t)>(tls::ShutdownOp{{core_.get()}}, token,
                                                                            core_->next);
  }
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(tls::error_code, size_t)>(
        tls::ReadOp<MutableBuffers>{{core_.get()}, buffers}, token, core_->next);
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(tls::error_code, size_t)>(
        tls::WriteOp<ConstBuffers>{{core_.get()}, buffers}, token, core_->next);
  }

  // Sends close_notify without waiting; for Beast's synchronous teardown.
  void shutdown(tls::error_code& ec);

 private:
  std::unique_ptr<tls::Core> core_;
};

// The WebSocket closing handshake's end: close_notify, then TCP's own.
void teardown(boost::beast::role_type role, TlsStream& stream, boost::system::error_code& ec);

namespace tls {

struct TeardownOp {
  TlsStream* stream;
  boost::beast::role_type role;
  enum class Stage { start, shutdown, tcp } stage = Stage::start;
  error_code first;

  template <class Self>
  void operator()(Self& self, error_code ec = {}, size_t = 0) {
    switch (stage) {
      case Stage::start:
        stage = Stage::shutdown;
        return stream->async_shutdown(std::move(self));
      case Stage::shutdown:
        first = ec;
        stage = Stage::tcp;
        using boost::beast::websocket::async_teardown;
        return async_teardown(role, stream->next_layer(), std::move(self));
      case Stage::tcp:
        return self.complete(first ? first : ec);
    }
  }
};

}  // namespace tls

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, TlsStream& stream, TeardownHandler&& handler) {
  boost::asio::async_compose<TeardownHandler, void(boost::system::error_code)>(tls::TeardownOp{&stream, role}, handler,
                                                                              stream.next_layer());
}

}  // namespace zm::lan
