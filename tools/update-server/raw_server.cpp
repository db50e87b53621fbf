/*
 * Serves HTTP on the loopback address, one request per connection, with the answers left to a
 * handler. A single thread runs the event loop: accept starts a coroutine for each connection,
 * serve reads the request and calls the handler, and answer sends the result in pieces. The
 * handler runs on that thread, so while it works every other connection waits. A reply can be
 * delayed, generated on the fly or cut off before its announced length.
 */
#include "update-server/raw_server.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace zm::updatesim {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr size_t kPiece = 64 * 1024;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string lower(std::string s) {
  // The unsigned char matters: std::tolower is undefined for negative values other than EOF, which
  // bytes above 127 can be as plain char.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string trimmed(std::string s) {
  size_t b = s.find_first_not_of(" \t\r"), e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// From "GET /a?x=1 HTTP/1.1" the target is /a?x=1 and the path /a. Header names are stored in
// lower case, so look them up that way; of repeated headers the last one stays.
Request parseHead(const std::string& head) {
  Request r;
  size_t eol = head.find("\r\n");
  std::string first = head.substr(0, eol);
  size_t sp1 = first.find(' '), sp2 = first.find(' ', sp1 + 1);
  r.Method = first.substr(0, sp1);
  r.Target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  r.Path = r.Target.substr(0, r.Target.find('?'));
  for (size_t at = eol + 2; at < head.size();) {
    size_t end = head.find("\r\n", at);
    if (end == std::string::npos || end == at) break;
    std::string line = head.substr(at, end - at);
    size_t colon = line.find(':');
    if (colon != std::string::npos) r.Headers[lower(line.substr(0, colon))] = trimmed(line.substr(colon + 1));
    at = end + 2;
  }
  return r;
}

// The length is passed in because a generated reply has no body to measure.
std::string headOf(const Reply& reply, uint64_t length) {
  std::string head =
      fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\nConnection: close\r\n", reply.Status, reply.Reason, length);
  for (const auto& [k, v] : reply.Headers) head += k + ": " + v + "\r\n";
  return head + "\r\n";
}

}  // namespace

// Frames hold a plain pointer: the io_context, destroyed with Impl after its
// thread ended, takes the frames with it.
struct RawServer::Impl {
  explicit Impl(Handler h) : handler(std::move(h)), acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0}) {}

  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(ioc, serve(this, std::move(sock)), asio::detached);
    }
  }

  static asio::awaitable<void> serve(Impl* self, tcp::socket sock) {
    asio::streambuf buf;
    auto [ec, n] = co_await asio::async_read_until(sock, buf, "\r\n\r\n", kTuple);
    if (ec) co_return;
    std::string all(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
    Request req = parseHead(all.substr(0, n));
    // The read may go past the blank line, and n counts only up to its end. With a head of 120
    // bytes, 200 received and a Content-Length of 100, 80 bytes are here already and 20 are still
    // to be read.
    req.Body = all.substr(n);
    size_t want = req.Headers.contains("content-length") ? std::stoul(req.Headers["content-length"]) : 0;
    if (req.Body.size() < want) {
      std::string rest(want - req.Body.size(), '\0');
      auto [ec2, m] = co_await asio::async_read(sock, asio::buffer(rest), kTuple);
      if (ec2) co_return;
      req.Body += rest;
    }
    Reply reply = self->handler(req);
    if (reply.Wait.count() > 0) {
      // A timer rather than a sleep, so other connections are served during the delay.
      asio::steady_timer t(sock.get_executor(), reply.Wait);
      co_await t.async_wait(kTuple);
    }
    co_await answer(sock, std::move(reply));
    boost::system::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_both, ignored);
  }

  static asio::awaitable<void> answer(tcp::socket& sock, Reply reply) {
    uint64_t length = reply.Fill ? reply.Length : reply.Body.size();
    std::string head = headOf(reply, length);
    auto [ec, n] = co_await asio::async_write(sock, asio::buffer(head), kTuple);
    if (ec) co_return;
    // The head has already promised the full length. With a length of 200000 and StopAfter at
    // 100000, pieces of 65536 and 34464 bytes go out, then the connection ends and the client is
    // left short.
    uint64_t send = std::min(length, reply.StopAfter);
    std::string piece;
    for (uint64_t at = 0; at < send;) {
      size_t k = static_cast<size_t>(std::min<uint64_t>(kPiece, send - at));
      if (reply.Fill) {
        piece.resize(k);
        reply.Fill(at, piece.data(), k);
      } else {
        piece.assign(reply.Body, at, k);
      }
      auto [ec2, m] = co_await asio::async_write(sock, asio::buffer(piece), kTuple);
      if (ec2) co_return;
      at += k;
    }
  }

  Handler handler;
  // Declared before the acceptor, which is built on it and must be destroyed first.
  asio::io_context ioc;
  tcp::acceptor acceptor;
  std::thread thread;
};

RawServer::RawServer(Handler handler) : impl_(std::make_shared<Impl>(std::move(handler))) {
  // The accept loop is queued before the thread starts; without work, run() would return at once
  // and the thread would end.
  asio::co_spawn(impl_->ioc, impl_->accept(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

RawServer::~RawServer() {
  // Ends run() without waiting for open connections; the join then waits only for a handler
  // already running.
  impl_->ioc.stop();
  impl_->thread.join();
}

// The system chose the port when the constructor bound to port 0, so it is known as soon as the
// object exists.
int RawServer::Port() const { return impl_->acceptor.local_endpoint().port(); }

std::string RawServer::BaseURL() const { return fmt::format("http://127.0.0.1:{}", Port()); }

}  // namespace zm::updatesim
