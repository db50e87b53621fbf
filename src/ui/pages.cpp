// The page entry with the token-to-cookie exchange, and the files compiled
// into the program.
#include <string_view>

#include "config/config.hpp"
#include "ui/server_impl.hpp"

namespace zm::embedded {
extern const std::string_view index_html, app_css, app_js, favicon_ico;
}

namespace zm::ui {

namespace {

constexpr std::string_view kTrayHint =
    "<meta charset=utf-8><p style='font-family:sans-serif'>Откройте страницу настроек из меню значка «Зенвир Мостин» "
    "в трее.</p>";

constexpr std::string_view kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

Response file(std::string_view contentType, std::string_view body, std::string_view cache) {
  Response res{http::status::ok, 11};
  res.set(http::field::content_type, contentType);
  res.set(http::field::cache_control, cache);
  res.body() = std::string(body);
  return res;
}

Handler staticFile(std::string_view contentType, const std::string_view& body, std::string_view cache) {
  return [contentType, &body, cache](Exchange&) -> boost::asio::awaitable<Answer> {
    co_return file(contentType, body, cache);
  };
}

// A navigation that a file or another site started: the program opens the
// page through a file. A browser sends no strict cookie along a redirect
// such a navigation follows, so the page itself sends the browser on, as the
// page's own navigation.
bool crossSite(const Request& req) { return header(req, "Sec-Fetch-Site") == "cross-site"; }

Response sendOn() {
  Response res = file("text/html; charset=utf-8", "<meta charset=utf-8><meta http-equiv=refresh content=\"0;url=/\">",
                      "no-store");
  res.set("Referrer-Policy", "no-referrer");
  return res;
}

}  // namespace

boost::asio::awaitable<Answer> ServerImpl::index(Exchange& ex) {
  auto frame = [](Response res) {
    res.set("X-Frame-Options", "DENY");
    res.set("Content-Security-Policy", "frame-ancestors 'none'");
    return res;
  };
  if (targetPath(ex.req) != "/") co_return frame(plainError(404, "404 page not found"));
  std::string t = queryParam(ex.req, "t");
  std::string token = deps.Config->Read([](const config::Data& d) { return d.UIToken; });
  if (!t.empty() && hostOnly(header(ex.req, "Host")) == "127.0.0.1" && !token.empty() && constantTimeEqual(t, token)) {
    // The token leaves the address bar after this one request.
    Response res = crossSite(ex.req) ? sendOn() : Response{http::status::found, 11};
    res.set(http::field::set_cookie, "tmp_token=" + t + "; Path=/; HttpOnly; SameSite=Strict");
    if (res.result() == http::status::found) res.set(http::field::location, "/");
    co_return frame(std::move(res));
  }
  if (authorized(ex.req)) {
    // The page runs only its own script and style: text from the API can
    // never become code even if it slipped into markup.
    Response page = frame(file("text/html; charset=utf-8", embedded::index_html, "no-store"));
    page.set("Content-Security-Policy", kPagePolicy);
    co_return page;
  }
  Response res{http::status::forbidden, 11};
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.body() = std::string(kTrayHint);
  co_return frame(std::move(res));
}

void ServerImpl::addPageRoutes() {
  // None of them takes a body: answered from the head alone.
  routes_["/"] = {[this](Exchange& ex) { return index(ex); }, 0};
  routes_["/static/app.css"] = {staticFile("text/css; charset=utf-8", embedded::app_css, "no-store"), 0};
  routes_["/static/app.js"] = {staticFile("text/javascript; charset=utf-8", embedded::app_js, "no-store"), 0};
  routes_["/favicon.ico"] = {staticFile("image/x-icon", embedded::favicon_ico, "public, max-age=86400"), 0};
}

void ServerImpl::buildRoutes() {
  addPageRoutes();
  addSettingsRoutes();
  addDesktopRoutes();
  addLocalRoutes();
  if (deps.Printers) addPrinterRoutes();
  if (deps.Scales) addScaleRoutes();
  addLinkRoutes();
  addStationRoutes();
}

}  // namespace zm::ui
