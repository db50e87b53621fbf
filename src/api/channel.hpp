// The push channel from the cabinet's server: short messages that tell the
// program to poll now, how often to poll, or that a terminal was unlinked.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/scope.hpp"

namespace zm::net {
class WebSocket;
}

namespace zm::api {

// One message: "hello" (with PollSeconds), "jobs" or "tsd.revoke" (with DeviceID).
struct ChannelMessage {
  std::string Type;
  std::string DeviceID;
  int64_t PollSeconds = 0;
};
// Text that is not JSON gives a message with empty fields.
ChannelMessage ParseChannelMessage(std::string_view text);

// What the agent needs of an open channel.
class ServerChannel {
 public:
  virtual ~ServerChannel() = default;
  virtual boost::asio::awaitable<Result<ChannelMessage>> Read(ScopePtr scope) = 0;
  // A ping answered by its pong (seen while a Read waits).
  virtual boost::asio::awaitable<Result<void>> Ping(ScopePtr scope) = 0;
  // Closes at once, without the closing handshake.
  virtual Result<void> Close() = 0;
};

// The channel over a WebSocket.
class Channel final : public ServerChannel {
 public:
  explicit Channel(std::shared_ptr<net::WebSocket> ws) : ws_(std::move(ws)) {}
  boost::asio::awaitable<Result<ChannelMessage>> Read(ScopePtr scope) override;
  boost::asio::awaitable<Result<void>> Ping(ScopePtr scope) override;
  Result<void> Close() override;

 private:
  std::shared_ptr<net::WebSocket> ws_;
};

}  // namespace zm::api
