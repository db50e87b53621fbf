// A WebSocket client over TCP or TLS: one reader, pings with their pongs,
// a per-message size limit and an abrupt close.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/scope.hpp"
#include "core/time.hpp"
#include "net/http_client.hpp"

namespace zm::net {

struct WebSocketOptions {
  Duration OpenTimeout = std::chrono::seconds(20);  // connection, TLS and upgrade together
  size_t MaxMessage = 32 * 1024;                    // a longer message ends the connection
  std::string CAFile;                               // as in HTTPOptions
};

// The typed payload of the error when the server answered the upgrade with a
// plain HTTP status.
struct UpgradeRefused {
  int Status = 0;
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // The next text or binary message. While it waits, pings are answered and
  // pongs are handed to Ping.
  virtual boost::asio::awaitable<Result<std::string>> Read(ScopePtr scope) = 0;
  // Sends a ping and waits for its pong (which arrives through a pending Read).
  virtual boost::asio::awaitable<Result<void>> Ping(ScopePtr scope) = 0;
  // Drops the connection at once, without the closing handshake. Any thread.
  virtual void Close() = 0;
};

// Opens ws:// or wss:// with the extra handshake headers; no subprotocol.
boost::asio::awaitable<Result<std::shared_ptr<WebSocket>>> DialWebSocket(std::string url, Headers headers,
                                                                          WebSocketOptions opts, ScopePtr scope);

}  // namespace zm::net
