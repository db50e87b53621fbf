#include "printer/tcp_printer.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/dial.hpp"
#include "platform/sockets.hpp"
#include "printer/classify.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using boost::system::error_code;

namespace zm::printer {
namespace {

using Clock = std::chrono::steady_clock;

// How long a printer that talks back may take to finish with the connection
// once it has every byte, and how long it must stay silent to count as done.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr auto kQuiet = std::chrono::milliseconds(200);
// Looks at the acknowledged count start this often and slow down to the second.
constexpr auto kFirstLook = std::chrono::milliseconds(1);
constexpr auto kSlowestLook = std::chrono::milliseconds(25);

// One job's connection. Label printers send status bytes; they are read and
// dropped all along, because closing a socket with unread input resets the
// connection and the kernel then throws away what of the job is still on its
// way. The job counts as delivered only when the printer acknowledged every byte.
class Delivery {
 public:
  Delivery(tcp::socket s, std::string address, Clock::time_point deadline)
      : s_(std::move(s)), address_(std::move(address)), deadline_(deadline) {}

  asio::awaitable<Result<void>> Send(std::string_view data) {
    error_code ec;
    s_.non_blocking(true, ec);
    if (ec) co_return Fail(broken("write", ec));
    for (size_t off = 0; off < data.size();) {
      discard();
      if (err_) co_return Fail(broken("write", err_));
      size_t n = s_.write_some(asio::buffer(data.substr(off)), ec);
      if (ec && ec != asio::error::would_block) co_return Fail(broken("write", ec));
      off += n;
      if (off == data.size()) break;
      if (Clock::now() >= deadline_) co_return Fail(broken("write", asio::error::timed_out));
      auto waiting = waitFor(tcp::socket::wait_write, deadline_ - Clock::now());
      co_await std::move(waiting);
    }
    s_.shutdown(tcp::socket::shutdown_send, ec);
    auto settling = settle(data.size());
    auto settled = co_await std::move(settling);
    if (!settled) co_return Fail(settled.error());
    auto lingering = linger();
    co_await std::move(lingering);
    co_return Ok();
  }

 private:
  Error broken(std::string_view op, error_code ec) const {
    return Errorf("обрыв связи с принтером {}: {}", address_, net::IOError(op, address_, ec));
  }

  // Reads whatever has arrived, without waiting.
  void discard() {
    std::array<char, 4096> buf;
    while (!ended_ && !err_) {
      error_code ec;
      size_t n = s_.read_some(asio::buffer(buf), ec);
      if (n > 0) {
        talked_ = true;
        lastInput_ = Clock::now();
      }
      if (ec == asio::error::would_block) return;
      if (ec == asio::error::eof) ended_ = true;
      else if (ec) err_ = ec;
    }
  }

  // Until the socket is ready for w (or has input), or for at most d.
  asio::awaitable<void> waitFor(tcp::socket::wait_type w, Clock::duration d) {
    asio::steady_timer timer(s_.get_executor(), std::max(d, Clock::duration::zero()));
    auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    const bool input = !ended_ && !err_;  // else the socket stays readable for good
    if (w == tcp::socket::wait_read) {
      if (!input) {
        co_await std::move(expiry);
        co_return;
      }
      auto readable = s_.async_wait(w, asio::as_tuple(asio::use_awaitable));
      co_await (std::move(readable) || std::move(expiry));
      co_return;
    }
    auto writable = s_.async_wait(w, asio::as_tuple(asio::use_awaitable));
    if (!input) {
      co_await (std::move(writable) || std::move(expiry));
      co_return;
    }
    auto readable = s_.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    co_await (std::move(writable) || std::move(readable) || std::move(expiry));
  }

  // Until the printer has acknowledged size bytes.
  asio::awaitable<Result<void>> settle(size_t size) {
    Clock::duration look = kFirstLook;
    for (;;) {
      discard();
      auto acked = platform::AcknowledgedBytes(s_.native_handle());
      if (!acked) co_return Fail(Errorf("принтер {}: {}", address_, acked.error()));
      // Without the system's count, every byte taken by the connection is
      // all that can be known.
      if (!*acked || **acked >= size) co_return Ok();
      if (err_) co_return Fail(broken("write", err_));
      if (Clock::now() >= deadline_) co_return Fail(broken("write", asio::error::timed_out));
      auto waiting = waitFor(tcp::socket::wait_read, std::min(look, deadline_ - Clock::now()));
      co_await std::move(waiting);
      look = std::min<Clock::duration>(look * 2, kSlowestLook);
    }
  }

  // A printer that talked back may still answer the job's end: let it close
  // or fall silent, so that closing does not reset it.
  asio::awaitable<void> linger() {
    const auto end = Clock::now() + kLinger;
    for (;;) {
      discard();
      const auto now = Clock::now();
      if (!talked_ || ended_ || err_ || now >= end || now - lastInput_ >= kQuiet) co_return;
      auto waiting = waitFor(tcp::socket::wait_read, std::min<Clock::duration>(end - now, kQuiet - (now - lastInput_)));
      co_await std::move(waiting);
    }
  }

  tcp::socket s_;
  std::string address_;
  Clock::time_point deadline_;
  bool ended_ = false;  // the printer closed its side
  error_code err_;      // the connection broke
  bool talked_ = false;
  Clock::time_point lastInput_;
};

}  // namespace

TCPPrinter NewTCPPrinter(std::string key, std::string name, std::string host, int port) {
  if (port <= 0) port = 9100;
  Info info;
  info.Key = std::move(key);
  info.Name = std::move(name);
  info.Kind = "tcp";
  info.Port = net::JoinHostPort(host, port);
  info.Host = std::move(host);
  info.TCP = port;
  return TCPPrinter(Classify(std::move(info)));
}

asio::awaitable<Result<void>> TCPPrinter::Print(std::string data, OnSpooled) {
  if (data.empty()) co_return Fail("пустое задание");
  if (gate && gate->Closed()) co_return Fail(ErrPrintingStopped);
  const std::string address = info.Port;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  auto dialing = net::Dial(info.Host, info.TCP, timeout);
  auto sock = co_await std::move(dialing);
  if (!sock) co_return Fail(Errorf("принтер {} недоступен: {}", address, sock.error()));
  if (gate && gate->Closed()) co_return Fail(ErrPrintingStopped);  // the program quit while dialling
  Delivery delivery(std::move(*sock), address, deadline);
  auto sending = delivery.Send(data);
  co_return co_await std::move(sending);
}

asio::awaitable<Result<void>> dialOnce(std::string host, int port) {
  auto dialing = net::Dial(std::move(host), port, std::chrono::milliseconds(2500));
  auto sock = co_await std::move(dialing);
  if (!sock) co_return Fail(sock.error());
  co_return Ok();
}

}  // namespace zm::printer
