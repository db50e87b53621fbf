// TCP connections with deadlines, and I/O errors in the user's words
// («не удалось подключиться к адрес: причина [код]») with fixed values to
// test for.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "core/error.hpp"
#include "core/scope.hpp"
#include "core/time.hpp"

namespace zm::net {

inline const Error ErrTimeout = Error::Sentinel("время ожидания истекло");
inline const Error ErrConnRefused = Error::Sentinel("в подключении отказано");
inline const Error ErrUnreachable = Error::Sentinel("узел недоступен");
inline const Error ErrNoSuchHost = Error::Sentinel("адрес не найден");
inline const Error ErrClosed = Error::Sentinel("соединение закрыто");
inline const Error ErrEOF = Error::Sentinel("соединение закрыто другой стороной");

// host:port, with the host in square brackets when it holds a colon.
std::string JoinHostPort(std::string_view host, int port);

// What failed ("dial", "read" or "write") at the address, and why; known
// reasons carry the values above.
Error IOError(std::string_view op, std::string_view address, boost::system::error_code ec);

// Resolves and connects within timeout; ends early (ErrCanceled) with the scope.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> Dial(std::string host, int port, Duration timeout,
                                                                  ScopePtr scope = nullptr);

// Opens acceptor listening on ep (the address reusable at once after a
// restart); the first failing step's error, or none.
inline boost::system::error_code Listen(boost::asio::ip::tcp::acceptor& acceptor,
                                        const boost::asio::ip::tcp::endpoint& ep) {
  boost::system::error_code ec;
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  return ec;
}

}  // namespace zm::net
