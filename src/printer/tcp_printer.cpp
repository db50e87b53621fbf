#include "printer/tcp_printer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "net/dial.hpp"
#include "printer/classify.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace zm::printer {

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

asio::awaitable<Result<void>> TCPPrinter::Print(std::string data) {
  if (data.empty()) co_return Fail("пустое задание");
  const std::string address = info.Port;
  auto dialing = net::Dial(info.Host, info.TCP, timeout);
  auto sock = co_await std::move(dialing);
  if (!sock) co_return Fail(Errorf("принтер {} недоступен: {}", address, sock.error()));

  // One deadline for the whole transfer; a partial write continues with the rest.
  asio::steady_timer deadline(co_await asio::this_coro::executor,
                              std::chrono::duration_cast<asio::steady_timer::duration>(timeout));
  auto writing = asio::async_write(*sock, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
  auto expiry = deadline.async_wait(asio::as_tuple(asio::use_awaitable));
  auto done = co_await (std::move(writing) || std::move(expiry));
  boost::system::error_code ec = done.index() == 1 ? asio::error::timed_out : std::get<0>(std::get<0>(done));
  if (ec) co_return Fail(Errorf("обрыв связи с принтером {}: {}", address, net::IOError("write", address, ec)));
  // The printer gets a clean end of the job rather than a reset.
  boost::system::error_code ignored;
  sock->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  co_return Ok();
}

asio::awaitable<Result<void>> dialOnce(std::string host, int port) {
  auto dialing = net::Dial(std::move(host), port, std::chrono::milliseconds(2500));
  auto sock = co_await std::move(dialing);
  if (!sock) co_return Fail(sock.error());
  co_return Ok();
}

}  // namespace zm::printer
