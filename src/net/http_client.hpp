// An HTTP/1.1 client over TCP or TLS with one deadline for the whole
// request, a cap on the answer body and reuse of idle connections.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/scope.hpp"
#include "core/time.hpp"

namespace zm::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HTTPRequest {
  std::string Method;
  std::string URL;
  Headers Header;
  std::optional<std::string> Body;
  // A longer body is cut here and the rest is not read.
  size_t MaxBody = 32u << 20;
  // Makes the request new before it goes again on a fresh connection (a
  // signed request is signed anew: the server refuses a nonce it has seen).
  // Without it the request goes again as it was.
  std::function<void(HTTPRequest&)> Renew;
};

struct HTTPResponse {
  int Status = 0;
  std::string Reason;  // the status line's words, as the server wrote them
  Headers Header;
  std::string Body;
  // The head arrived but the body could not be read whole.
  std::optional<Error> BodyError;

  // The first value of the header, matched without regard to case; "" when absent.
  std::string Get(std::string_view name) const;
  // "404 Not Found": the code and the server's words (the standard words
  // when the server wrote none).
  std::string StatusLine() const;
};

struct HTTPOptions {
  Duration Timeout = std::chrono::seconds(30);  // the whole request, body included
  // Trust this PEM file instead of the system store (tests and simulators).
  std::string CAFile;
};

// Idle connections stay bound to the io_context that opened them: use one
// client with one context.
class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  // An error means no answer arrived: bad address, connection, TLS, timeout
  // or the scope ending first. A request goes a second time only when an idle
  // connection turned out dead before any byte of an answer, and then only
  // if it cannot have taken effect (the write failed, or GET and HEAD).
  virtual boost::asio::awaitable<Result<HTTPResponse>> Do(HTTPRequest req, ScopePtr scope) = 0;
};

std::shared_ptr<HTTPClient> NewHTTPClient(HTTPOptions opts = {});

}  // namespace zm::net
