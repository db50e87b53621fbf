/*
 * Builds the JSON and plain-text answers of the settings server and reads hosts, headers, cookies
 * and query values out of its requests. The answer helpers all go through base, which sets status,
 * type and body, and then add their own headers. The readers return copies or plain values, so a
 * result stays valid after the request is gone. Nothing here keeps state between calls.
 */
#include "ui/http.hpp"

#include <algorithm>

#include <boost/url/parse.hpp>
#include <openssl/crypto.h>

namespace zm::ui {

namespace {

Response base(int status, std::string_view contentType, std::string body) {
  Response res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, contentType);
  res.body() = std::move(body);
  return res;
}

// Returns a view into the caller's text, so that text must outlive it. A blank input ends up
// empty.
std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// The size flag is checked before the body is looked at, so an oversized request fails with its
// own message and not with a parse error.
Result<json::Value> jsonBody(const Exchange& ex) {
  if (ex.bodyTooLarge) return Fail("тело запроса слишком большое");
  return json::Parse(ex.req.body());
}

Response writeJSON(const json::Value& v) {
  Response res = base(200, "application/json; charset=utf-8", json::Write(v) + "\n");
  res.set(http::field::cache_control, "no-store");
  return res;
}

json::Object sortedObject(json::Object o) { return json::Sorted(std::move(o)); }

Response writeMap(json::Object o) { return writeJSON(sortedObject(std::move(o))); }

Response writeError(int status, std::string_view text) {
  return base(status, "application/json; charset=utf-8",
              json::Write(json::Object{{"error", text}, {"ok", false}}) + "\n");
}

Response writeCodedError(int status, std::string_view code, std::string_view text) {
  return base(status, "application/json; charset=utf-8",
              json::Write(json::Object{{"code", code}, {"error", text}, {"ok", false}}) + "\n");
}

Response plainError(int status, std::string_view text) {
  Response res = base(status, "text/plain; charset=utf-8", std::string(text) + "\n");
  res.set("X-Content-Type-Options", "nosniff");
  return res;
}

// For "[::1]:80" the closing bracket is at index 4, so three characters from index 1 give "::1".
// "localhost:80" is cut at its last colon. A bracket that is never closed returns the text
// unchanged.
std::string hostOnly(std::string_view h) {
  // [v6]:port, [v6], name:port, name
  if (!h.empty() && h.front() == '[') {
    size_t close = h.find(']');
    if (close != std::string_view::npos) return std::string(h.substr(1, close - 1));
    return std::string(h);
  }
  size_t colon = h.rfind(':');
  if (colon == std::string_view::npos) return std::string(h);
  return std::string(h.substr(0, colon));
}

// Absent and empty headers both give ""; where the difference matters, as in ownOrigin, ask
// hasHeader.
std::string header(const Request& req, std::string_view name) {
  auto it = req.find(name);
  return it == req.end() ? std::string() : std::string(it->value());
}

bool hasHeader(const Request& req, std::string_view name) { return req.find(name) != req.end(); }

std::string queryParam(const Request& req, std::string_view name) {
  // A target that is not in origin form, a path with an optional query, counts as having no
  // parameters.
  auto url = boost::urls::parse_origin_form(req.target());
  if (!url) return "";
  for (const auto& p : url->params())
    if (p.key == name) return p.value;
  return "";
}

std::string targetPath(const Request& req) {
  std::string_view t = req.target();
  // Without a '?' find gives npos, and substr then takes the whole target.
  return std::string(t.substr(0, t.find('?')));
}

// Goes through every Cookie header, since a request may carry more than one.
std::optional<std::string> cookie(const Request& req, std::string_view name) {
  auto [first, last] = req.equal_range(http::field::cookie);
  for (auto it = first; it != last; ++it) {
    std::string_view rest = it->value();
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view pair = trimSpaces(rest.substr(0, semi));
      // rest moves on before the pair is judged, so the continue below cannot loop forever. From
      // "a=1; b=2" the first round takes "a=1" and leaves " b=2", whose space is trimmed next
      // time.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos || trimSpaces(pair.substr(0, eq)) != name) continue;
      std::string_view value = trimSpaces(pair.substr(eq + 1));
      // The size test keeps a lone quote from being taken for both the opening and the closing
      // one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads a.size() bytes from both sides, so unequal lengths must stop here.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace zm::ui
