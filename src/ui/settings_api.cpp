// The JSON API of the program's own settings page.
#include <boost/asio/this_coro.hpp>

#include "core/path_text.hpp"
#include "core/version.hpp"
#include "agent/agent.hpp"
#include "api/client.hpp"
#include "config/config.hpp"
#include "platform/texts.hpp"
#include "releases/releases.hpp"
#include "ui/server_impl.hpp"

namespace zm::ui {

namespace {

constexpr auto kUpdateDeadline = std::chrono::seconds(120);
constexpr auto kSupportDeadline = std::chrono::seconds(60);

// The caller checks that r holds a value. Empty fields are left out, so the result may be an empty
// object.
json::Value revokedView(const std::optional<config::RevokedLink>& r) {
  json::Object o;
  if (!r->CompanyName.empty()) o["companyName"] = r->CompanyName;
  if (!r->At.empty()) o["at"] = r->At;
  return o;
}

// The page's words that name the system it runs on.
json::Object pageTexts() {
  const platform::PageTexts& t = platform::PageWords();
  return json::Object{{"autostartSwitch", t.autostartSwitch}, {"autostartOn", t.autostartOn},
                      {"noPrinters", t.noPrinters},           {"inSystem", t.inSystem},
                      {"alreadyInSystem", t.alreadyInSystem}, {"firewallWait", t.firewallWait},
                      {"firewallAsk", t.firewallAsk},         {"firewallPasses", t.firewallPasses}};
}

// The answer of a call that says in words what it did, or its error.
boost::asio::awaitable<Answer> inWords(ScopePtr scope, boost::asio::awaitable<Result<std::string>> call) {
  // The call is a lazy awaitable: it starts running here, not where it was created.
  auto answer = co_await std::move(call);
  // The call is over, so its timeout scope is ended now instead of lasting until the deadline.
  scope->Cancel();
  if (!answer) co_return writeError(502, answer.error().Text());
  co_return writeMap(json::Object{{"message", *answer}, {"ok", true}});
}

}  // namespace

// Does nothing when the program runs without an agent.
void ServerImpl::wakeAgent() {
  if (deps.Agent) deps.Agent->Wake();
}

// An empty err records a job that succeeded; without an agent nothing is recorded.
void ServerImpl::recordLocal(const std::string& key, const std::string& name, size_t bytes, std::optional<Error> err) {
  if (deps.Agent) deps.Agent->RecordLocal(key, name, static_cast<int64_t>(bytes), std::move(err));
}

// Works from one copy of the settings taken at the start, so the fields read from it agree with
// each other even if the settings change while the printers are being queried.
boost::asio::awaitable<Answer> ServerImpl::status(Exchange&) {
  config::Data d = deps.Config->Snapshot();
  json::Object v;
  v["version"] = kVersion;
  v["releases"] = releases::ToJSON(releases::History());
  // Both parts are needed: a server address with an empty token still counts as not connected.
  v["connected"] = !d.Server.empty() && !d.SecretToken.empty();
  v["server"] = d.Server;
  v["companyName"] = d.CompanyName;
  v["companyInn"] = d.CompanyINN;
  v["linkedBy"] = d.LinkedBy;
  // The key is absent, not null, when no link was revoked; the same goes for "agent" below.
  if (d.Revoked) v["revoked"] = revokedView(d.Revoked);
  v["deviceName"] = d.DeviceName;
  v["deviceId"] = d.DeviceID;
  addDesktopViews(v);
  v["configPath"] = PathUTF8(deps.Config->Path());
  if (deps.Agent) v["agent"] = agent::ToJSON(deps.Agent->Status());
  // No co_await inside ?: — g++ 12 frees its result too early.
  json::Value printers = json::Array{};
  if (deps.Printers) printers = co_await printerViews();
  v["printers"] = std::move(printers);
  json::Array network;
  // value_or returns the vector by value and the range-for keeps that temporary alive for the
  // loop. An unset Network gives an empty array.
  for (const auto& n : d.Network.value_or(std::vector<config::NetworkPrinter>{}))
    network.push_back(json::Object{{"key", n.Key}, {"name", n.Name}, {"host", n.Host}, {"port", n.Port}});
  v["network"] = std::move(network);
  if (deps.Scales) {
    addScaleViews(v);
  } else {
    // Without a scale registry the page still gets these four keys, each with an empty value of
    // its usual kind.
    v["scales"] = json::Array{};
    v["scaleLinks"] = json::Object{};
    v["scaleModels"] = json::Array{};
    v["serialPorts"] = json::Array{};
  }
  v["texts"] = pageTexts();
  v["cabinetPage"] = "https://lk." + api::ServiceDomain() + "/personal/settings";
  co_return writeJSON(v);
}

// Answers in plain text, not JSON; without a LogTail function the answer is still 200, with an
// empty body.
boost::asio::awaitable<Answer> ServerImpl::logHandler(Exchange&) {
  Response res{http::status::ok, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = deps.LogTail ? deps.LogTail(65536) : std::string();
  co_return res;
}

// The 501 comes before the timeout scope is made. That scope derives from the request's own and
// goes both to the call, which works under it, and to inWords, which ends it.
boost::asio::awaitable<Answer> ServerImpl::checkUpdate(Exchange& ex) {
  if (!deps.CheckUpdate) co_return writeError(501, "проверка обновлений не настроена");
  auto scope = ex.scope->WithTimeout(co_await boost::asio::this_coro::executor, kUpdateDeadline);
  auto answer = inWords(scope, deps.CheckUpdate(scope));
  co_return co_await std::move(answer);
}

// The body is checked before the function's presence, so a malformed request gets 400 even where
// sending is not set up. The comment is moved into the call and is not to be used afterwards.
boost::asio::awaitable<Answer> ServerImpl::sendLogs(Exchange& ex) {
  std::string comment;
  auto body = jsonBody(ex);
  if (!body || !json::ObjectReader(*body).Field("comment", comment).Finish()) co_return writeError(400, "неверный запрос");
  if (!deps.SendLogs) co_return writeError(501, "отправка журнала не настроена");
  auto scope = ex.scope->WithTimeout(co_await boost::asio::this_coro::executor, kSupportDeadline);
  auto answer = inWords(scope, deps.SendLogs(scope, std::move(comment)));
  co_return co_await std::move(answer);
}

// The two routes that only report go through authorizedOnly, the two that start work through
// protect. The handlers capture a bare this: the table belongs to the server, so a shared_ptr here
// would keep the server alive forever, and each session holds its own reference anyway.
void ServerImpl::addSettingsRoutes() {
  routes_["/api/status"] = {authorizedOnly([this](Exchange& ex) { return status(ex); })};
  routes_["/api/log"] = {authorizedOnly([this](Exchange& ex) { return logHandler(ex); })};
  routes_["/api/update"] = {protect([this](Exchange& ex) { return checkUpdate(ex); })};
  routes_["/api/support"] = {protect([this](Exchange& ex) { return sendLogs(ex); })};
}

}  // namespace zm::ui
