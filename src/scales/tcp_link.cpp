// The TCP link: deadlines on every read and write, and a redial that is
// safe against a concurrent Close.
#include <array>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "net/dial.hpp"
#include "scales/link.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace zm::scales {
namespace {

constexpr Duration kDialTimeout = 3s;
constexpr Duration kWriteTimeout = 2s;

using SocketPtr = std::shared_ptr<tcp::socket>;

asio::steady_timer::duration steady(Duration d) { return std::chrono::duration_cast<asio::steady_timer::duration>(d); }

// Closing runs where the socket's operations run, so it may come from any thread.
void closeSocket(SocketPtr s) {
  if (!s) return;
  auto ex = s->get_executor();
  asio::dispatch(ex, [s = std::move(s)] {
    boost::system::error_code ec;
    s->shutdown(tcp::socket::shutdown_both, ec);
    s->close(ec);
  });
}

asio::awaitable<Result<tcp::socket>> dialScale(ScopePtr ctx, std::string host, int port) {
  auto conn = co_await net::Dial(host, port, kDialTimeout, ctx);
  if (!conn) co_return Fail(MakeLinkError("refused", conn.error()));
  co_return std::move(*conn);
}

class TCPLink : public Link, public Redialer, public std::enable_shared_from_this<TCPLink> {
 public:
  TCPLink(ScopePtr ctx, std::string host, int port, tcp::socket conn)
      : ctx_(std::move(ctx)),
        host_(std::move(host)),
        port_(port),
        address_(net::JoinHostPort(host_, port_)),
        conn_(std::make_shared<tcp::socket>(std::move(conn))) {}
  ~TCPLink() override { closeSocket(conn_); }

  Result<void> Close() override {
    SocketPtr c;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      c = std::move(conn_);
    }
    closeSocket(std::move(c));
    return Ok();
  }

  asio::awaitable<void> Drain() override {
    std::array<uint8_t, 256> buf{};
    for (;;) {
      auto n = co_await Read(buf, 1ms);
      if (!n || *n == 0) co_return;
    }
  }

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf, Duration wait) override {
    SocketPtr c = current();
    if (!c) co_return Fail(net::IOError("read", address_, asio::error::bad_descriptor));
    asio::steady_timer timer(c->get_executor(), steady(wait));
    auto read = c->async_read_some(asio::buffer(buf.data(), buf.size()), asio::as_tuple(asio::use_awaitable));
    auto expire = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto r = co_await (std::move(read) || std::move(expire));
    if (r.index() == 1) co_return 0;
    auto [ec, n] = std::get<0>(r);
    if (ec) co_return Fail(net::IOError("read", address_, ec));
    co_return n;
  }

  asio::awaitable<Result<void>> Write(Bytes data) override {
    SocketPtr c = current();
    if (!c) co_return Fail(net::IOError("write", address_, asio::error::bad_descriptor));
    asio::steady_timer timer(c->get_executor(), steady(kWriteTimeout));
    auto write = asio::async_write(*c, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    auto expire = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto r = co_await (std::move(write) || std::move(expire));
    if (r.index() == 1) co_return Fail(net::IOError("write", address_, asio::error::timed_out));
    auto [ec, n] = std::get<0>(r);
    if (ec) co_return Fail(net::IOError("write", address_, ec));
    co_return Ok();
  }

  asio::awaitable<Result<void>> Redial() override {
    SocketPtr old;
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return Fail(net::ErrClosed);
      old = std::move(conn_);
    }
    closeSocket(std::move(old));
    auto conn = co_await dialScale(ctx_, host_, port_);
    if (!conn) co_return Fail(conn.error());
    auto fresh = std::make_shared<tcp::socket>(std::move(*conn));
    {
      std::lock_guard lk(mu_);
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
  bool closed_ = false;
};

}  // namespace

asio::awaitable<Result<std::shared_ptr<Link>>> openTCP(ScopePtr ctx, std::string host, int port) {
  auto conn = co_await dialScale(ctx, host, port);
  if (!conn) co_return Fail(conn.error());
  co_return std::make_shared<TCPLink>(ctx, host, port, std::move(*conn));
}

}  // namespace zm::scales
