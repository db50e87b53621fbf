// The HTTP pieces shared by the settings server's handlers: one request and
// its answer, the JSON and plain answer helpers, header and query readers.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "core/json.hpp"
#include "core/scope.hpp"

namespace zm::ui {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// One request on its way through a guard to a handler.
struct Exchange {
  Request req;
  bool bodyTooLarge = false;
  // The connection, for handlers that stream or upgrade it.
  std::shared_ptr<boost::beast::tcp_stream> stream;
  boost::beast::flat_buffer* buffer = nullptr;
  // Ends when the server stops for good.
  ScopePtr scope;
  // Headers a guard adds to whatever answer follows (CORS).
  http::fields extra;
  template <class Message>
  void Decorate(Message& m) const {
    for (const auto& f : extra) m.insert(f.name_string(), f.value());
  }
};

// An answer, or nothing when the handler took the connection over.
using Answer = std::optional<Response>;
using Handler = std::function<boost::asio::awaitable<Answer>(Exchange&)>;

// The request body as one JSON value; a body over the route's limit fails too.
Result<json::Value> jsonBody(const Exchange& ex);

// 200, JSON of a record (fields in their order) and a line feed, not cached.
Response writeJSON(const json::Value& v);
// An object with its keys in sorted order, as maps are written.
json::Object sortedObject(json::Object o);
// The same for a map: keys written in sorted order.
Response writeMap(json::Object o);
// {"error": text, "ok": false} with the status.
Response writeError(int status, std::string_view text);
// {"code": code, "error": text, "ok": false} with the status.
Response writeCodedError(int status, std::string_view code, std::string_view text);
// A plain-text refusal: "forbidden", "method not allowed", "404 page not found".
Response plainError(int status, std::string_view text);

// The Host header without its port (the whole header when it has none).
std::string hostOnly(std::string_view hostHeader);
std::string header(const Request& req, std::string_view name);
bool hasHeader(const Request& req, std::string_view name);
// The first value of a query parameter, percent-decoded; "" when absent.
std::string queryParam(const Request& req, std::string_view name);
// The path of the target without its query.
std::string targetPath(const Request& req);
// The first cookie of that name; nullopt when absent.
std::optional<std::string> cookie(const Request& req, std::string_view name);
// Equal length, then every byte compared without an early exit.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace zm::ui
