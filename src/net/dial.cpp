/*
 * Opens TCP connections under a deadline and turns Boost error codes into errors with Russian text
 * and a testable value. Dial races connect, which resolves the name and then tries the endpoints,
 * against a timer and, when given a scope, against the scope's end. Whichever finishes first
 * decides the result, and the others are cancelled. Failures from resolving, connecting and the
 * deadline all go through IOError, so they share one wording.
 */
#include "net/dial.hpp"

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "net/expire.hpp"
#include "platform/system_error.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace zm::net {

// A colon in the host can only mean an IPv6 address here: "::1" with 443 gives "[::1]:443", while
// "localhost" with 80 gives "localhost:80".
std::string JoinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

namespace {

// An unknown op comes back unchanged, as a view of the caller's text, so the result must be used
// while op is still alive.
std::string_view attempted(std::string_view op) {
  if (op == "dial") return "не удалось подключиться к";
  if (op == "read") return "не удалось получить данные от";
  if (op == "write") return "не удалось отправить данные на";
  if (op == "handshake") return "не удалось открыть WebSocket с";
  return op;
}

}  // namespace

Error IOError(std::string_view op, std::string_view address, boost::system::error_code ec) {
  namespace e = asio::error;
  // Stays empty for codes outside the list below; such an error carries its text but none of the
  // fixed values.
  std::optional<Error> kind;
  if (ec == e::timed_out) kind = ErrTimeout;
  else if (ec == e::connection_refused) kind = ErrConnRefused;
  else if (ec == e::host_unreachable || ec == e::network_unreachable) kind = ErrUnreachable;
  else if (ec == e::host_not_found || ec == e::host_not_found_try_again) kind = ErrNoSuchHost;
  else if (ec == e::eof) kind = ErrEOF;
  else if (ec == e::operation_aborted || ec == e::bad_descriptor) kind = ErrClosed;
  // Our own closing has no system reason worth a code.
  std::string reason = kind && kind->Is(ErrClosed) ? kind->Text() : platform::SystemReason(ec);
  std::string text = address.empty() ? fmt::format("{}: {}", attempted(op), reason)
                                     : fmt::format("{} {}: {}", attempted(op), address, reason);
  if (kind) return Error(std::move(text), {*kind});
  return Error(std::move(text));
}

namespace {

using Endpoints = tcp::resolver::results_type;

// address is a reference held across the await: connect keeps the string in its own frame until
// this coroutine ends.
asio::awaitable<Result<Endpoints>> resolve(std::string host, int port, const std::string& address) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  std::string service = std::to_string(port);
  auto [ec, eps] = co_await resolver.async_resolve(host, service, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Fail(IOError("dial", address, ec));
  co_return eps;
}

asio::awaitable<Result<tcp::socket>> connect(std::string host, int port) {
  std::string address = JoinHostPort(host, port);
  auto eps = co_await resolve(host, port, address);
  if (!eps) co_return Fail(eps.error());
  tcp::socket sock(co_await asio::this_coro::executor);
  // Tries the resolved endpoints in order until one accepts; ec reports a failure only when none
  // did.
  auto [ec, ep] = co_await asio::async_connect(sock, *eps, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Fail(IOError("dial", address, ec));
  // Turns off Nagle's delay, so small writes go out at once.
  sock.set_option(tcp::no_delay(true));
  co_return std::move(sock);
}

}  // namespace

namespace detail {
// When the other side of the race wins, the wait is cancelled and throws; the || operator takes
// that as a lost branch, not as a result.
asio::awaitable<void> Expire(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::duration_cast<asio::steady_timer::duration>(d));
  co_await timer.async_wait(asio::use_awaitable);
}
}  // namespace detail

asio::awaitable<Result<tcp::socket>> Dial(std::string host, int port, Duration timeout, ScopePtr scope) {
  std::string address = JoinHostPort(host, port);
  if (scope && scope->IsCancelled()) co_return Fail(ErrCanceled);
  // An awaitable does nothing until it is awaited, so the connection attempt and the timer both
  // start at the co_await below.
  auto attempt = connect(host, port);
  auto timer = detail::Expire(timeout);
  if (!scope) {
    auto r = co_await (std::move(attempt) || std::move(timer));
    if (r.index() == 1) co_return Fail(IOError("dial", address, asio::error::timed_out));
    co_return std::move(std::get<0>(r));
  }
  auto done = scope->Done();
  // The index follows the order of the operands: 0 is the attempt, 1 the timer, 2 the scope.
  auto r = co_await (std::move(attempt) || std::move(timer) || std::move(done));
  if (r.index() == 1) co_return Fail(IOError("dial", address, asio::error::timed_out));
  if (r.index() == 2) co_return Fail(scope->Cause().value_or(ErrCanceled));
  co_return std::move(std::get<0>(r));
}

}  // namespace zm::net
