/*
 * Opens WebSocket connections over TCP or TLS and offers reading, pinging and closing on them.
 * DialWebSocket checks the address, then runs open on a new strand and races it against the open
 * timeout and the scope. Read and Ping are moved to that same strand, so the stream and the pong
 * state they share need no lock. Pongs are noticed by the stream's read operation, so a Ping
 * completes only while a Read is running beside it.
 */
#include "net/websocket_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "core/signal_queue.hpp"
#include "core/spawn_on.hpp"
#include "net/dial.hpp"
#include "net/expire.hpp"
#include "net/transport.hpp"

namespace zm::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

// Every operation runs on the connection's own strand, so callers on any
// executor can read and ping at the same time.
template <class S>
class Socket final : public WebSocket, public std::enable_shared_from_this<Socket<S>> {
 public:
  // Takes the connected stream out of s, leaving the caller's object moved from; it must not be
  // used afterwards.
  Socket(asio::any_io_executor strand, std::shared_ptr<asio::ssl::context> ctx, std::unique_ptr<S> s, std::string address)
      : strand_(std::move(strand)),
        ctx_(std::move(ctx)),
        ws_(std::make_unique<websocket::stream<S>>(std::move(*s))),
        address_(std::move(address)) {}

  // Runs once, on the strand, before the first Read or Ping: it installs the options and the pong
  // callback that they rely on.
  asio::awaitable<Result<void>> Handshake(URL url, Headers headers, size_t maxMessage) {
    // Liveness is the caller's business (its pings); the open has its own deadline.
    ws_->set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    // headers is copied into the decorator, which the stream calls later, while it composes the
    // upgrade request. set lets a caller's value replace a field already present.
    ws_->set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    // A longer message makes the read fail instead of growing the buffer further.
    ws_->read_message_max(maxMessage);
    // Called from inside a running read, on the strand. The raw this is enough because the
    // callback lives in ws_, which this object owns.
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind != websocket::frame_type::pong) return;
      lastPong_ = std::string(payload);
      pong_.Signal();
    });
    websocket::response_type res;
    auto [ec] = co_await ws_->async_handshake(res, url.HostHeader(), url.Target, asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return Ok();
    // Only a real answer other than 101 carries the server's status; when
    // none arrived, the status in res is the library's placeholder.
    if (ec == websocket::error::upgrade_declined) {
      int status = static_cast<int>(res.result_int());
      // The status travels as a typed value besides the text, so a caller can tell a refusal such
      // as 403 from a network failure.
      co_return Fail(Error::Typed(UpgradeRefused{status}, fmt::format("сервер не открыл WebSocket: ответ {}", status)));
    }
    co_return Fail(ioError("handshake", ec));
  }

  // The stream allows one read at a time, so a caller waits for one Read to end before starting
  // the next. A null scope is replaced by a fresh one, which spares read a separate path.
  asio::awaitable<Result<std::string>> Read(ScopePtr scope) override {
    auto task = read(this->shared_from_this(), scope ? scope : Scope::Make());
    co_return co_await SpawnOn(strand_, std::move(task));
  }

  asio::awaitable<Result<void>> Ping(ScopePtr scope) override {
    auto task = ping(this->shared_from_this(), scope ? scope : Scope::Make());
    co_return co_await SpawnOn(strand_, std::move(task));
  }

  // Closes the TCP socket without a WebSocket closing handshake. Called off the strand, it may
  // return before the socket is closed; operations still pending then end with an error, and self
  // keeps the object alive until the handler has run.
  void Close() override {
    asio::dispatch(strand_, [self = this->shared_from_this()] {
      error_code ec;
      beast::get_lowest_layer(*self->ws_).socket().close(ec);
    });
  }

 private:
  // After a close frame the useful reason is the server's own code and text, which the stream
  // keeps; other errors are worded by IOError.
  Error ioError(std::string_view op, error_code ec) {
    if (ec == websocket::error::closed) {
      const auto& r = ws_->reason();
      return Errorf("соединение закрыто сервером: код {} {}", static_cast<int>(r.code), std::string_view(r.reason));
    }
    return IOError(op, address_, ec);
  }

  // The frames own the connection while they run.
  static asio::awaitable<Result<std::string>> read(std::shared_ptr<Socket> self, ScopePtr scope) {
    // Lives in this frame, which outlasts readInto, so passing a plain pointer to it is enough.
    beast::flat_buffer buf;
    auto op = self->readInto(&buf);
    auto done = scope->Done();
    auto r = co_await (std::move(op) || std::move(done));
    if (r.index() == 1) co_return Fail(scope->Cause().value_or(ErrCanceled));
    if (auto ec = std::get<0>(r)) co_return Fail(self->ioError("read", ec));
    co_return beast::buffers_to_string(buf.data());
  }

  asio::awaitable<error_code> readInto(beast::flat_buffer* buf) {
    auto [ec, n] = co_await ws_->async_read(*buf, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }

  // payload is taken by value, so the coroutine has its own copy for as long as it runs.
  asio::awaitable<error_code> sendPing(std::string payload) {
    // A ping may carry at most 125 bytes; a 64-bit counter needs no more than 20 digits.
    auto [ec] = co_await ws_->async_ping(websocket::ping_data(payload), asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }

  static asio::awaitable<Result<void>> ping(std::shared_ptr<Socket> self, ScopePtr scope) {
    // Each ping gets its own number, "1", then "2", so its pong can be told from a late one to an
    // earlier ping.
    std::string payload = std::to_string(++self->seq_);
    auto send = self->sendPing(payload);
    auto stop = scope->Done();
    auto sent = co_await (std::move(send) || std::move(stop));
    if (sent.index() == 1) co_return Fail(scope->Cause().value_or(ErrCanceled));
    if (auto ec = std::get<0>(sent)) co_return Fail(self->ioError("write", ec));
    // Tested before the first wait, because the pong may arrive before the send is reported
    // finished. A signal for another payload, say "1" while "2" is awaited, only leads to another
    // round.
    while (self->lastPong_ != payload) {
      auto pong = self->pong_.Wait();
      auto done = scope->Done();
      auto r = co_await (std::move(pong) || std::move(done));
      if (r.index() == 1) co_return Fail(scope->Cause().value_or(ErrCanceled));
    }
    co_return Ok();
  }

  asio::any_io_executor strand_;
  std::shared_ptr<asio::ssl::context> ctx_;  // outlives the stream
  std::unique_ptr<websocket::stream<S>> ws_;
  std::string address_;
  // Changed only on the strand, like lastPong_, so simultaneous pings get different numbers.
  uint64_t seq_ = 0;
  std::string lastPong_;
  SignalQueue pong_;
};

// Returns the socket as a plain WebSocket, so the two stream types end in one result type. On
// failure the last reference goes and the connection closes.
template <class S>
asio::awaitable<Result<std::shared_ptr<WebSocket>>> handshake(std::shared_ptr<Socket<S>> ws, URL url, Headers headers,
                                                              size_t maxMessage) {
  auto r = co_await ws->Handshake(std::move(url), std::move(headers), maxMessage);
  if (!r) co_return Fail(r.error());
  co_return ws;
}

// Runs on the connection's strand, so the socket belongs to it.
asio::awaitable<Result<std::shared_ptr<WebSocket>>> open(URL url, Headers headers, WebSocketOptions opts,
                                                         asio::any_io_executor strand) {
  // OpenTimeout limits the dialling here; the race in DialWebSocket also covers the TLS and
  // WebSocket handshakes.
  auto t = co_await detail::OpenTransport(url, opts.CAFile, opts.OpenTimeout);
  if (!t) co_return Fail(t.error());
  if (t->tls) {
    auto ws = std::make_shared<Socket<detail::TLSStream>>(strand, t->ctx, std::move(t->tls), url.Address());
    co_return co_await handshake(ws, url, std::move(headers), opts.MaxMessage);
  }
  auto ws = std::make_shared<Socket<detail::TCPStream>>(strand, nullptr, std::move(t->plain), url.Address());
  co_return co_await handshake(ws, url, std::move(headers), opts.MaxMessage);
}

}  // namespace

// http and https parse as valid addresses, so the scheme is checked separately. A scope that has
// already ended fails the call before any connection is tried.
asio::awaitable<Result<std::shared_ptr<WebSocket>>> DialWebSocket(std::string url, Headers headers,
                                                                  WebSocketOptions opts, ScopePtr scope) {
  auto u = ParseURL(url);
  if (!u) co_return Fail(u.error());
  if (u->Scheme != "ws" && u->Scheme != "wss")
    co_return Fail(Errorf("WebSocket: неподходящая схема адреса «{}»", u->Scheme));
  if (!scope) scope = Scope::Make();
  if (scope->IsCancelled()) co_return Fail(scope->Cause().value_or(ErrCanceled));
  // Each connection gets a strand of its own over the caller's executor, so connections do not
  // hold each other up.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto task = open(*u, std::move(headers), opts, strand);
  auto opening = SpawnOn(strand, std::move(task));
  auto timer = detail::Expire(opts.OpenTimeout);
  auto done = scope->Done();
  // Index 0 is the opened socket or its error, 1 the timeout, 2 the scope's end.
  auto r = co_await (std::move(opening) || std::move(timer) || std::move(done));
  if (r.index() == 1) co_return Fail(Errorf("WebSocket {} не открылся: {}", u->Address(), ErrTimeout));
  if (r.index() == 2) co_return Fail(scope->Cause().value_or(ErrCanceled));
  co_return std::move(std::get<0>(r));
}

}  // namespace zm::net
