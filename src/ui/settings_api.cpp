// The JSON API of the program's own settings page.
#include "core/version.hpp"
#include "agent/agent.hpp"
#include "api/client.hpp"
#include "config/config.hpp"
#include "platform/texts.hpp"
#include "ui/server_impl.hpp"

namespace zm::ui {

namespace {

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

Handler notYet(std::string_view what) {
  return [what](Exchange&) -> boost::asio::awaitable<Answer> { co_return writeError(501, what); };
}

}  // namespace

void ServerImpl::wakeAgent() {
  if (deps.Agent) deps.Agent->Wake();
}

void ServerImpl::recordLocal(const std::string& key, const std::string& name, size_t bytes, std::optional<Error> err) {
  if (deps.Agent) deps.Agent->RecordLocal(key, name, static_cast<int64_t>(bytes), std::move(err));
}

boost::asio::awaitable<Answer> ServerImpl::status(Exchange&) {
  config::Data d = deps.Config->Snapshot();
  json::Object v;
  v["version"] = kVersion;
  v["releases"] = json::Array{};
  v["connected"] = !d.Server.empty() && !d.SecretToken.empty();
  v["server"] = d.Server;
  v["companyName"] = d.CompanyName;
  v["companyInn"] = d.CompanyINN;
  v["linkedBy"] = d.LinkedBy;
  if (d.Revoked) v["revoked"] = revokedView(d.Revoked);
  v["deviceName"] = d.DeviceName;
  v["deviceId"] = d.DeviceID;
  v["autostart"] = false;
  v["shortcut"] = json::Object{{"supported", false}, {"exists", false}, {"offer", false}};
  v["cryptoPro"] = json::Object{{"supported", false}, {"installed", false}, {"trusted", false}, {"added", json::Array{}},
                                {"declined", d.CryptoPro.Declined}};
  v["configPath"] = deps.Config->Path().string();
  if (deps.Agent) v["agent"] = agent::ToJSON(deps.Agent->Status());
  // No co_await inside ?: — g++ 12 frees its result too early.
  json::Value printers = json::Array{};
  if (deps.Printers) printers = co_await printerViews();
  v["printers"] = std::move(printers);
  json::Array network;
  for (const auto& n : d.Network.value_or(std::vector<config::NetworkPrinter>{}))
    network.push_back(json::Object{{"key", n.Key}, {"name", n.Name}, {"host", n.Host}, {"port", n.Port}});
  v["network"] = std::move(network);
  if (deps.Scales) {
    addScaleViews(v);
  } else {
    v["scales"] = json::Array{};
    v["scaleLinks"] = json::Object{};
    v["scaleModels"] = json::Array{};
    v["serialPorts"] = json::Array{};
  }
  v["texts"] = pageTexts();
  v["cabinetPage"] = "https://lk." + api::ServiceDomain() + "/personal/settings";
  co_return writeJSON(v);
}

boost::asio::awaitable<Answer> ServerImpl::logHandler(Exchange&) {
  Response res{http::status::ok, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = deps.LogTail ? deps.LogTail(65536) : std::string();
  co_return res;
}

void ServerImpl::addSettingsRoutes() {
  routes_["/api/status"] = {authorizedOnly([this](Exchange& ex) { return status(ex); })};
  routes_["/api/log"] = {authorizedOnly([this](Exchange& ex) { return logHandler(ex); })};
  routes_["/api/autostart"] = {protect(notYet("автозапуск здесь пока не поддерживается"))};
  routes_["/api/shortcut"] = {protect([](Exchange& ex) -> boost::asio::awaitable<Answer> {
    std::string action;
    auto body = jsonBody(ex);
    if (!body || !json::ObjectReader(*body).Field("action", action).Finish()) co_return writeError(400, "неверный запрос");
    co_return writeError(500, "ярлык есть только в Windows");
  })};
  auto noCryptoPro = [](Exchange&) -> boost::asio::awaitable<Answer> {
    co_return writeError(409, "КриптоПро ЭЦП Browser plug-in на этом компьютере не установлен");
  };
  routes_["/api/cryptopro/trust"] = {protect(noCryptoPro)};
  routes_["/api/cryptopro/untrust"] = {protect(noCryptoPro)};
  auto noStation = [](Exchange&) -> boost::asio::awaitable<Answer> { co_return writeError(503, "станция на ТСД недоступна"); };
  routes_["/api/station-lan"] = {protect(noStation)};
  routes_["/api/station-lan/firewall"] = {protect(noStation)};
  routes_["/api/update"] = {protect(notYet("проверка обновлений пока не встроена"))};
  routes_["/api/support"] = {protect([](Exchange&) -> boost::asio::awaitable<Answer> {
    co_return writeError(501, "отправка журнала не настроена");
  })};
}

}  // namespace zm::ui
