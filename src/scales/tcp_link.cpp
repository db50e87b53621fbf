// The TCP link: deadlines on every read and write, and a redial that is
// safe against a concurrent Close.
#include <algorithm>
#include <array>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "net/dial.hpp"
#include "scales/deadline.hpp"
#include "scales/link.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace zm::scales {
namespace {

// Applies to the first connection and to each redial alike.
constexpr Duration kDialTimeout = 3s;
constexpr Duration kTCPWriteTimeout = 2s;

using SocketPtr = std::shared_ptr<tcp::socket>;

// Synchronous reads and writes on it return at once instead of waiting.
SocketPtr nonBlocking(tcp::socket s) {
  auto p = std::make_shared<tcp::socket>(std::move(s));
  boost::system::error_code ec;
  // Drain's read_some and the first write_some in Write depend on this: on a blocking socket they
  // could hold up the thread.
  p->non_blocking(true, ec);
  return p;
}

// Closing runs where the socket's operations run, so it may come from any thread.
void closeSocket(SocketPtr s) {
  // Null when the socket was already taken out by Close or by a redial.
  if (!s) return;
  // Fetched before the dispatch call because the order of evaluating arguments is unspecified: the
  // capture could empty s before get_executor ran.
  auto ex = s->get_executor();
  asio::dispatch(ex, [s = std::move(s)] {
    boost::system::error_code ec;
    s->shutdown(tcp::socket::shutdown_both, ec);
    s->close(ec);
  });
}

asio::awaitable<Result<tcp::socket>> dialScale(ScopePtr ctx, std::string host, int port) {
  auto conn = co_await net::Dial(host, port, kDialTimeout, ctx);
  // Every dial failure gets the reason "refused", a timeout included; the cause keeps the actual
  // error.
  if (!conn) co_return Fail(MakeLinkError("refused", conn.error()));
  co_return std::move(*conn);
}

// mu_ guards conn_ and closed_. Operations fetch the socket through current() and wait without the
// lock, so Close does not have to wait for a blocked read before interrupting it.
class TCPLink : public Link, public Redialer, public std::enable_shared_from_this<TCPLink> {
 public:
  // address_ is built from host_ and port_, so both must stay declared before it: members are
  // initialised in declaration order.
  TCPLink(ScopePtr ctx, std::string host, int port, tcp::socket conn)
      : ctx_(std::move(ctx)),
        host_(std::move(host)),
        port_(port),
        address_(net::JoinHostPort(host_, port_)),
        conn_(nonBlocking(std::move(conn))) {}
  ~TCPLink() override { closeSocket(conn_); }

  Result<void> Close() override {
    SocketPtr c;
    {
      std::lock_guard lk(mu_);
      // Set under the same lock that empties conn_, so a redial still dialling finds it afterwards
      // and drops its new socket. A second Close finds no socket and does nothing.
      closed_ = true;
      c = std::move(conn_);
    }
    closeSocket(std::move(c));
    return Ok();
  }

  // Discards what had arrived when it was called, and no more: a scale that
  // never stops sending would otherwise keep this thread for good.
  asio::awaitable<void> Drain() override {
    if (SocketPtr c = current()) {
      std::array<uint8_t, 4096> buf{};
      boost::system::error_code ec;
      // The amount is fixed once at the start. With 5000 bytes pending, the passes read up to 4096
      // and then 904; bytes that arrive meanwhile stay for the next Read.
      for (size_t left = c->available(ec); !ec && left > 0;) {
        size_t n = c->read_some(asio::buffer(buf.data(), std::min(left, buf.size())), ec);
        if (n == 0) break;
        left -= std::min(left, n);
      }
    }
    co_return;
  }

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf, Duration wait) override {
    // The local pointer keeps the socket object alive if Close or Redial takes conn_ away during
    // the wait.
    SocketPtr c = current();
    if (!c) co_return Fail(net::IOError("read", address_, asio::error::bad_descriptor));
    auto op = withDeadline(wait,
                           [&](auto token) { return c->async_read_some(asio::buffer(buf.data(), buf.size()), token); });
    Timed r = co_await std::move(op);
    if (r.expired) co_return 0;
    // A peer that hangs up arrives here as end of file, so a lost connection is an error while a
    // silent scale gives 0 bytes.
    if (r.ec) co_return Fail(net::IOError("read", address_, r.ec));
    co_return r.n;
  }

  asio::awaitable<Result<void>> Write(Bytes data) override {
    SocketPtr c = current();
    if (!c) co_return Fail(net::IOError("write", address_, asio::error::bad_descriptor));
    // A request fits the send buffer; waiting is for a peer that stopped reading.
    boost::system::error_code ec;
    size_t sent = c->write_some(asio::buffer(data), ec);
    // A full send buffer is no failure: sent is 0 and the whole request goes on to the timed write
    // below.
    if (ec == asio::error::would_block) ec = {};
    if (ec) co_return Fail(net::IOError("write", address_, ec));
    if (sent == data.size()) co_return Ok();
    // Points into data, which lives in this coroutine's frame until the write ends. If 60 of 100
    // bytes went out, the last 40 are left.
    auto rest = asio::buffer(data.data() + sent, data.size() - sent);
    auto op = withDeadline(kTCPWriteTimeout, [&](auto token) { return asio::async_write(*c, rest, token); });
    Timed r = co_await std::move(op);
    if (r.expired) co_return Fail(net::IOError("write", address_, asio::error::timed_out));
    if (r.ec) co_return Fail(net::IOError("write", address_, r.ec));
    co_return Ok();
  }

  asio::awaitable<Result<void>> Redial() override {
    SocketPtr old;
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return Fail(net::ErrClosed);
      // conn_ stays null while dialling, so a Read or Write started then fails with a bad
      // descriptor. After a failed dial it remains null, and Redial may be called again.
      old = std::move(conn_);
    }
    closeSocket(std::move(old));
    auto conn = co_await dialScale(ctx_, host_, port_);
    if (!conn) co_return Fail(conn.error());
    auto fresh = nonBlocking(std::move(*conn));
    {
      std::lock_guard lk(mu_);
      // Close may have come while the dial ran without the lock; storing the new socket then would
      // leave a closed link with an open connection.
      if (!closed_) {
        conn_ = std::move(fresh);
        co_return Ok();
      }
    }
    closeSocket(std::move(fresh));
    co_return Fail(net::ErrClosed);
  }

 private:
  SocketPtr current() {
    std::lock_guard lk(mu_);
    return conn_;
  }

  ScopePtr ctx_;
  std::string host_;
  int port_;
  std::string address_;
  std::mutex mu_;
  SocketPtr conn_;
  // Once true it stays true. It tells a link closed for good from one whose redial failed, as
  // conn_ is null in both.
  bool closed_ = false;
};

}  // namespace

asio::awaitable<Result<std::shared_ptr<Link>>> openTCP(ScopePtr ctx, std::string host, int port) {
  // The scope, host and port are passed as copies because the link needs them again for
  // redialling.
  auto conn = co_await dialScale(ctx, host, port);
  if (!conn) co_return Fail(conn.error());
  co_return std::make_shared<TCPLink>(ctx, host, port, std::move(*conn));
}

}  // namespace zm::scales
