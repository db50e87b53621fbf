/*
 * Opens the push channel as a signed WebSocket and reads its messages. Dialling signs a GET of the
 * channel path, puts the nonce and timestamp in the query and the signature in a header, and wraps
 * the open socket in a Channel that passes its calls on to it.
 */
#include "api/channel.hpp"

#include "api/client.hpp"
#include "api/records.hpp"
#include "api/signing.hpp"
#include "core/json.hpp"
#include "net/url.hpp"
#include "net/websocket_client.hpp"

namespace zm::api {
namespace {

namespace asio = boost::asio;

constexpr const char* kChannelPath = "/api/v3/connector/channel";

}  // namespace

asio::awaitable<Result<ChannelMessage>> Channel::Read(ScopePtr scope) {
  auto text = co_await ws_->Read(scope);
  if (!text) co_return Fail(text.error());
  // Only a failed read is an error; text that cannot be parsed still comes back as a message, with
  // empty fields.
  co_return ParseChannelMessage(*text);
}

asio::awaitable<Result<void>> Channel::Ping(ScopePtr scope) { return ws_->Ping(scope); }

Result<void> Channel::Close() {
  ws_->Close();
  return Ok();
}

asio::awaitable<Result<std::shared_ptr<ServerChannel>>> Client::DialChannel(ScopePtr scope) const {
  if (Secret.empty()) co_return Fail(ErrUnauthorized);
  auto url = net::ParseURL(BaseURL + kChannelPath);
  if (!url) co_return Fail(url.error());
  std::string scheme = url->Scheme == "http" ? "ws" : url->Scheme == "https" ? "wss" : url->Scheme;
  // The signed path is the constant alone: neither a path within BaseURL nor the query added below
  // is part of it.
  auto s = detail::Sign(*this, "GET", kChannelPath, "");
  // A target that already holds "?" is continued with "&", so the address keeps a single query.
  std::string address = scheme + "://" + url->HostHeader() + url->Target +
                        (url->Target.find('?') == std::string::npos ? "?" : "&") +
                        net::EncodeQuery({{"nonce", s.Nonce}, {"timestamp", s.Timestamp}});
  net::Headers headers{{"User-Agent", detail::UserAgent(*this)},
                       {"X-App-Version", Version},
                       {"X-Device-Id", DeviceID},
                       {"Authorization", s.Authorization}};
  net::WebSocketOptions opts{.OpenTimeout = std::chrono::seconds(20), .MaxMessage = 32 * 1024, .CAFile = CAFile};
  auto ws = co_await net::DialWebSocket(std::move(address), std::move(headers), opts, scope);
  if (!ws) {
    // A refused upgrade means the server did answer, so its status is kept: a 503 stays an
    // APIError with 503. Failures without such an answer become ErrUnreachable.
    if (const auto* refused = ws.error().As<net::UpgradeRefused>())
      co_return Fail(MakeAPIError({.Status = refused->Status,
                                   .Message = fmt::format("канал: сервер ответил {}", refused->Status)}));
    co_return Fail(Errorf("{}: {}", ErrUnreachable, ws.error()));
  }
  co_return std::make_shared<Channel>(std::move(*ws));
}

}  // namespace zm::api
