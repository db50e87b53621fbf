// Who may reach which route: the page holding the token, or the cabinet's
// page from its own origin.
#include "config/config.hpp"
#include "pairing/hosts.hpp"
#include "ui/server_impl.hpp"

namespace zm::ui {

bool ServerImpl::authorized(const Request& req) const {
  if (hostOnly(header(req, "Host")) != "127.0.0.1") return false;
  std::string token = deps.Config->Read([](const config::Data& d) { return d.UIToken; });
  if (token.empty()) return false;
  if (auto c = cookie(req, "tmp_token"); c && constantTimeEqual(*c, token)) return true;
  return constantTimeEqual(header(req, "X-Token"), token);
}

bool ServerImpl::ownOrigin(const Request& req) {
  if (!hasHeader(req, "Origin")) return true;
  return header(req, "Origin") == "http://" + header(req, "Host");
}

bool ServerImpl::loopbackHost(std::string_view hostHeader) {
  std::string host = hostOnly(hostHeader);
  return host == "127.0.0.1" || host == "localhost";
}

bool ServerImpl::cabinetOrigin(std::string_view origin) const {
  return pairing::isExtraOrigin(*deps.Config, origin) || pairing::cabinetPageHost(origin).has_value();
}

Handler ServerImpl::protect(Handler h) const {
  return [this, h = std::move(h)](Exchange& ex) -> boost::asio::awaitable<Answer> {
    if (ex.req.method() != http::verb::post) co_return plainError(405, "method not allowed");
    if (!authorized(ex.req) || !ownOrigin(ex.req)) co_return plainError(403, "forbidden");
    co_return co_await h(ex);
  };
}

Handler ServerImpl::authorizedOnly(Handler h) const {
  return [this, h = std::move(h)](Exchange& ex) -> boost::asio::awaitable<Answer> {
    if (!authorized(ex.req)) co_return plainError(403, "forbidden");
    co_return co_await h(ex);
  };
}

Handler ServerImpl::localMethod(Handler h, http::verb allowed) const {
  return [this, h = std::move(h), allowed](Exchange& ex) -> boost::asio::awaitable<Answer> {
    std::string origin = header(ex.req, "Origin");
    if (!loopbackHost(header(ex.req, "Host")) || !cabinetOrigin(origin)) co_return plainError(403, "forbidden");
    ex.extra.set(http::field::access_control_allow_origin, origin);
    ex.extra.insert(http::field::vary, "Origin");
    if (ex.req.method() == http::verb::options) {
      Response res{http::status::no_content, 11};
      res.set(http::field::access_control_allow_methods, std::string(http::to_string(allowed)) + ", OPTIONS");
      res.set(http::field::access_control_allow_headers, "Content-Type");
      res.set("Access-Control-Allow-Private-Network", "true");
      res.set(http::field::access_control_max_age, "600");
      co_return res;
    }
    if (ex.req.method() != allowed) co_return plainError(405, "method not allowed");
    co_return co_await h(ex);
  };
}

}  // namespace zm::ui
