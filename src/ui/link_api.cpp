// Linking by code, its preview, and unlinking, from the settings page.
#include <boost/asio/this_coro.hpp>

#include "agent/agent.hpp"
#include "api/errors.hpp"
#include "config/config.hpp"
#include "ui/server_impl.hpp"

namespace asio = boost::asio;

namespace zm::ui {

namespace {

constexpr auto kCodeDeadline = std::chrono::seconds(30);
constexpr auto kRevokeDeadline = std::chrono::seconds(15);

std::optional<std::string> codeOf(const Exchange& ex) {
  std::string code;
  auto body = jsonBody(ex);
  if (!body || !json::ObjectReader(*body).Field("code", code).Finish()) return std::nullopt;
  return code;
}

}  // namespace

boost::asio::awaitable<Answer> ServerImpl::connectPreview(Exchange& ex) {
  auto code = codeOf(ex);
  if (!code) co_return writeError(400, "нет кода подключения");
  if (!deps.PreviewCode) co_return writeError(503, "подключение по коду недоступно");
  auto scope = ex.scope->WithTimeout(co_await asio::this_coro::executor, kCodeDeadline);
  auto preview = co_await deps.PreviewCode(scope, *code);
  scope->Cancel();
  if (!preview) co_return writeError(400, preview.error().Text());
  co_return writeJSON(pairing::ToJSON(*preview));
}

boost::asio::awaitable<Answer> ServerImpl::connect(Exchange& ex) {
  auto code = codeOf(ex);
  if (!code) co_return writeError(400, "нет кода подключения");
  if (deps.Config->Connected()) co_return writeError(409, "Мостин уже подключён. Сначала отключите его от кабинета");
  if (!deps.Connect) co_return writeError(503, "подключение по коду недоступно");
  auto scope = ex.scope->WithTimeout(co_await asio::this_coro::executor, kCodeDeadline);
  auto linked = co_await deps.Connect(scope, *code);
  scope->Cancel();
  if (!linked) co_return writeError(400, linked.error().Text());
  if (deps.Agent) deps.Agent->BindingChanged();
  std::string company = deps.Config->Read([](const config::Data& d) { return d.CompanyName; });
  co_return writeMap(json::Object{{"companyName", company}, {"ok", true}});
}

boost::asio::awaitable<Answer> ServerImpl::disconnect(Exchange& ex) {
  bool revokedOnServer = true;
  if (deps.Config->Connected() && deps.Revoke) {
    auto scope = ex.scope->WithTimeout(co_await asio::this_coro::executor, kRevokeDeadline);
    auto revoked = co_await deps.Revoke(scope);
    scope->Cancel();
    // A binding the server already dropped counts as revoked.
    if (!revoked && !revoked.error().As<api::RevokedError>()) {
      revokedOnServer = false;
      deps.Logger->Printf("привязка не отозвана на сервере: {}", revoked.error());
    }
  }
  if (auto r = deps.Config->Unbind(std::nullopt); !r) co_return writeError(500, r.error().Text());
  if (deps.Agent) deps.Agent->BindingChanged();
  deps.Logger->Printf("Мостин отключён от кабинета, отозван на сервере: {}", revokedOnServer);
  co_return writeMap(json::Object{{"ok", true}, {"revokedOnServer", revokedOnServer}});
}

void ServerImpl::addLinkRoutes() {
  routes_["/api/connect/preview"] = {protect([this](Exchange& ex) { return connectPreview(ex); })};
  routes_["/api/connect"] = {protect([this](Exchange& ex) { return connect(ex); })};
  routes_["/api/disconnect"] = {protect([this](Exchange& ex) { return disconnect(ex); })};
}

}  // namespace zm::ui
