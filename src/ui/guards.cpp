// Who may reach which route: the page holding the token, or the cabinet's
// page from its own origin.
#include "config/config.hpp"
#include "pairing/hosts.hpp"
#include "ui/server_impl.hpp"

namespace zm::ui {

bool ServerImpl::authorized(const Request& req) const {
  if (hostOnly(header(req, "Host")) != "127.0.0.1") return false;
  std::string token = deps.Config->Read([](const config::Data& d) { return d.UIToken; });
  // Needed because a missing X-Token reads as "", which would compare equal to an empty stored
  // token.
  if (token.empty()) return false;
  if (auto c = cookie(req, "tmp_token"); c && constantTimeEqual(*c, token)) return true;
  return constantTimeEqual(header(req, "X-Token"), token);
}

bool ServerImpl::ownOrigin(const Request& req) {
  if (!hasHeader(req, "Origin")) return true;
  return header(req, "Origin") == "http://" + header(req, "Host");
}

// A foreign name that resolves to this machine still arrives in Host as that name, so it fails
// here.
bool ServerImpl::loopbackHost(std::string_view hostHeader) {
  std::string host = hostOnly(hostHeader);
  return host == "127.0.0.1" || host == "localhost";
}

bool ServerImpl::cabinetOrigin(std::string_view origin) const {
  return pairing::isExtraOrigin(*deps.Config, origin) || pairing::cabinetPageHost(origin).has_value();
}

// The guard returns a refusal, or nullopt to let the request through to the handler. The method is
// checked first, so a GET gets 405 with or without a token.
Route ServerImpl::protect(Handler h, size_t bodyLimit) const {
  auto guard = [this](const Request& req, http::fields&) -> std::optional<Response> {
    if (req.method() != http::verb::post) return plainError(405, "method not allowed");
    if (!authorized(req) || !ownOrigin(req)) return plainError(403, "forbidden");
    return std::nullopt;
  };
  return {std::move(h), bodyLimit, guard};
}

// Checks neither method nor Origin, so it suits reads and not handlers that change something.
Route ServerImpl::authorizedOnly(Handler h) const {
  auto guard = [this](const Request& req, http::fields&) -> std::optional<Response> {
    if (!authorized(req)) return plainError(403, "forbidden");
    return std::nullopt;
  };
  return {std::move(h), kBodyLimit, guard};
}

// Asks for no token: a loopback Host and an accepted Origin take its place. Preflights are
// answered inside the guard, so the handler never sees OPTIONS.
Route ServerImpl::localMethod(Handler h, http::verb allowed, size_t bodyLimit) const {
  auto guard = [this, allowed](const Request& req, http::fields& extra) -> std::optional<Response> {
    std::string origin = header(req, "Origin");
    if (!loopbackHost(header(req, "Host")) || !cabinetOrigin(origin)) return plainError(403, "forbidden");
    // Set only once the origin is accepted, and echoes that one origin. Vary keeps a cache from
    // giving the answer to another origin.
    extra.set(http::field::access_control_allow_origin, origin);
    extra.insert(http::field::vary, "Origin");
    if (req.method() == http::verb::options) {
      Response res{http::status::no_content, 11};
      res.set(http::field::access_control_allow_methods, std::string(http::to_string(allowed)) + ", OPTIONS");
      res.set(http::field::access_control_allow_headers, "Content-Type");
      // Browsers that enforce private network access want this before a public page may call a
      // loopback address.
      res.set("Access-Control-Allow-Private-Network", "true");
      res.set(http::field::access_control_max_age, "600");
      return res;
    }
    if (req.method() != allowed) return plainError(405, "method not allowed");
    return std::nullopt;
  };
  return {std::move(h), bodyLimit, guard};
}

}  // namespace zm::ui
