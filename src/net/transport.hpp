// The byte stream under the HTTP and WebSocket clients: TCP, and TLS on top
// for https/wss. Used only by this module's clients.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "core/error.hpp"
#include "core/time.hpp"
#include "net/url.hpp"

namespace zm::net::detail {

using TCPStream = boost::beast::tcp_stream;
using TLSStream = boost::beast::ssl_stream<TCPStream>;

// Client trust: the system store when caFile is empty; made once per file.
Result<std::shared_ptr<boost::asio::ssl::context>> ClientTLS(const std::string& caFile);

// An open stream of one of the two kinds; the TLS context outlives the stream.
struct Transport {
  std::shared_ptr<boost::asio::ssl::context> ctx;
  std::unique_ptr<TCPStream> plain;
  std::unique_ptr<TLSStream> tls;
};

// Connects to the address and, for TLS, sets SNI, verifies the certificate
// chain and checks the host name. The caller bounds the whole of it.
boost::asio::awaitable<Result<Transport>> OpenTransport(URL url, std::string caFile, Duration dialTimeout);

}  // namespace zm::net::detail
