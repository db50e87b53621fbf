// Linking by code, its preview, and unlinking, from the settings page; the
// one-button linking from the cabinet's page.
#include <boost/asio/this_coro.hpp>

#include "agent/agent.hpp"
#include "api/errors.hpp"
#include "config/config.hpp"
#include "pairing/manager.hpp"
#include "ui/server_impl.hpp"

namespace asio = boost::asio;

namespace zm::ui {

namespace {

// These bound the calls to the cabinet's server, so a page request cannot hang on a silent
// network.
constexpr auto kCodeDeadline = std::chrono::seconds(30);
constexpr auto kRevokeDeadline = std::chrono::seconds(15);

// An oversized body, broken JSON and fields the reader refuses all become nullopt, which both
// callers answer with 400.
std::optional<std::string> codeOf(const Exchange& ex) {
  std::string code;
  auto body = jsonBody(ex);
  if (!body || !json::ObjectReader(*body).Field("code", code).Finish()) return std::nullopt;
  return code;
}

// Each refusal of the one-button link has its own status and code for the page.
Response writeLinkError(const Error& err) {
  // Holds a reference, so each error listed below must live as long as the static table does.
  struct Kind {
    const Error& err;
    int status;
    std::string_view code;
  };
  static const Kind kinds[] = {{pairing::ErrRemoteSession, 409, "remote"},
                               {pairing::ErrAlreadyAsking, 409, "busy"},
                               {pairing::ErrCooldown, 429, "cooldown"},
                               {pairing::ErrOriginRefused, 403, "no_server"}};
  for (const auto& k : kinds)
    if (err.Is(k.err)) return writeCodedError(k.status, k.code, err.Text());
  // An error that matches no row still gets a code the page can act on.
  return writeCodedError(409, "unknown_request", err.Text());
}

constexpr std::string_view kNoPairing = "подключение кнопкой недоступно";

}  // namespace

// Only looks the code up; unlike connect, it neither checks for an existing link nor notifies the
// agent.
boost::asio::awaitable<Answer> ServerImpl::connectPreview(Exchange& ex) {
  auto code = codeOf(ex);
  if (!code) co_return writeError(400, "нет кода подключения");
  if (!deps.PreviewCode) co_return writeError(503, "подключение по коду недоступно");
  // A child of the exchange's scope, so the call ends after 30 seconds or when the server stops,
  // whichever comes first. It is cancelled as soon as the call is back.
  auto scope = ex.scope->WithTimeout(co_await asio::this_coro::executor, kCodeDeadline);
  auto preview = co_await deps.PreviewCode(scope, *code);
  scope->Cancel();
  if (!preview) co_return writeError(400, preview.error().Text());
  co_return writeJSON(pairing::ToJSON(*preview));
}

// An existing link must be dropped through disconnect first: the 409 comes before the code is sent
// anywhere.
boost::asio::awaitable<Answer> ServerImpl::connect(Exchange& ex) {
  auto code = codeOf(ex);
  if (!code) co_return writeError(400, "нет кода подключения");
  if (deps.Config->Connected()) co_return writeError(409, "Мостин уже подключён. Сначала отключите его от кабинета");
  if (!deps.Connect) co_return writeError(503, "подключение по коду недоступно");
  auto scope = ex.scope->WithTimeout(co_await asio::this_coro::executor, kCodeDeadline);
  auto linked = co_await deps.Connect(scope, *code);
  scope->Cancel();
  if (!linked) co_return writeError(400, linked.error().Text());
  // The agent is told only after linking succeeded; a failed code leaves it undisturbed.
  if (deps.Agent) deps.Agent->BindingChanged();
  std::string company = deps.Config->Read([](const config::Data& d) { return d.CompanyName; });
  co_return writeMap(json::Object{{"companyName", company}, {"ok", true}});
}

// The link is dropped locally even when the server cannot be told. If Revoke runs into its 15
// seconds, the failure is logged, Unbind still runs and the page gets ok true with revokedOnServer
// false.
boost::asio::awaitable<Answer> ServerImpl::disconnect(Exchange& ex) {
  // Stays true when there was no link to revoke.
  bool revokedOnServer = true;
  if (deps.Config->Connected() && deps.Revoke) {
    auto scope = ex.scope->WithTimeout(co_await asio::this_coro::executor, kRevokeDeadline);
    // The server is asked while the binding is still in the config; Unbind comes after.
    auto revoked = co_await deps.Revoke(scope);
    scope->Cancel();
    // A binding the server already dropped counts as revoked.
    if (!revoked && !revoked.error().As<api::RevokedError>()) {
      revokedOnServer = false;
      deps.Logger->Printf("привязка не отозвана на сервере: {}", revoked.error());
    }
  }
  // If this fails the agent is not notified, and the page gets 500 although the server may already
  // have revoked the link.
  if (auto r = deps.Config->Unbind(std::nullopt); !r) co_return writeError(500, r.error().Text());
  if (deps.Agent) deps.Agent->BindingChanged();
  deps.Logger->Printf("Мостин отключён от кабинета, отозван на сервере: {}", revokedOnServer);
  co_return writeMap(json::Object{{"ok", true}, {"revokedOnServer", revokedOnServer}});
}

// Hands the page's Origin to Pairing, whose refusals become status and code in writeLinkError.
boost::asio::awaitable<Answer> ServerImpl::linkBegin(Exchange& ex) {
  if (!deps.Pairing) co_return writeError(503, kNoPairing);
  auto begun = deps.Pairing->Begin(header(ex.req, "Origin"));
  if (!begun) co_return writeLinkError(begun.error());
  co_return writeJSON(pairing::ToJSON(*begun));
}

// The body is read before Pairing is checked, so a malformed request gets 400 even where pairing
// is unavailable. The same Origin header as in linkBegin goes along with the request id.
boost::asio::awaitable<Answer> ServerImpl::linkOffer(Exchange& ex) {
  std::string requestID, linkToken;
  auto body = jsonBody(ex);
  if (!body || !json::ObjectReader(*body).Field("requestId", requestID).Field("linkToken", linkToken).Finish())
    co_return writeError(400, "запрос не разобран");
  if (!deps.Pairing) co_return writeError(503, kNoPairing);
  if (auto r = deps.Pairing->Offer(header(ex.req, "Origin"), requestID, linkToken); !r)
    co_return writeLinkError(r.error());
  co_return writeMap(json::Object{{"ok", true}});
}

// Has no error path of its own once Pairing exists: a missing id is passed on as "" and Status
// decides what to report for it.
boost::asio::awaitable<Answer> ServerImpl::linkStatus(Exchange& ex) {
  if (!deps.Pairing) co_return writeError(503, kNoPairing);
  co_return writeJSON(pairing::ToJSON(deps.Pairing->Status(queryParam(ex.req, "id"))));
}

// The /api routes need the page's token and POST. The /local ones are for the cabinet's page,
// which calls from another origin.
void ServerImpl::addLinkRoutes() {
  routes_["/api/connect/preview"] = {protect([this](Exchange& ex) { return connectPreview(ex); })};
  routes_["/api/connect"] = {protect([this](Exchange& ex) { return connect(ex); })};
  routes_["/api/disconnect"] = {protect([this](Exchange& ex) { return disconnect(ex); })};
  routes_["/local/v1/link/begin"] = {localPost([this](Exchange& ex) { return linkBegin(ex); })};
  // The body holds two short strings, so 4096 bytes are enough; a larger one fails in jsonBody and
  // gets 400.
  routes_["/local/v1/link/offer"] = localPost([this](Exchange& ex) { return linkOffer(ex); }, 4096);
  routes_["/local/v1/link/status"] = {local([this](Exchange& ex) { return linkStatus(ex); })};
}

}  // namespace zm::ui
