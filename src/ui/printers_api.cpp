// Printers on the settings page: the reporting switch, label profiles, test
// labels and their preview, refresh and network printers.
#include "config/config.hpp"
#include "labels/labels.hpp"
#include "printer/json.hpp"
#include "printer/registry.hpp"
#include "ui/server_impl.hpp"

namespace zm::ui {

namespace {

// The second line of a test label: where the job goes.
std::string portLine(const printer::Info& info) {
  return info.Kind == "tcp" ? "NET " + info.Host : info.Port;
}

std::optional<printer::Info> findPrinter(const std::vector<printer::Info>& list, const std::string& key) {
  for (const auto& i : list)
    if (i.Key == key) return i;
  return std::nullopt;
}

struct KeyRequest {
  std::string key;
};

}  // namespace

Answer ServerImpl::saveAndWake() {
  if (auto r = deps.Config->Save(); !r) return writeError(500, r.error().Text());
  wakeAgent();
  return writeMap(json::Object{{"ok", true}});
}

boost::asio::awaitable<json::Value> ServerImpl::printerViews() {
  auto reported = deps.Printers->Reported();
  json::Array out;
  for (const auto& info : deps.Printers->All()) {
    json::Object v = printer::ToJSON(info);
    bool isReported = findPrinter(reported, info.Key).has_value();
    // Health is asked only of reported printers; the others read as online.
    printer::Health h;
    if (isReported) h = co_await deps.Printers->Health(info);
    for (auto& kv : printer::ToJSON(h)) v[kv.key()] = kv.value();
    v["hidden"] = deps.Config->IsHidden(info.Key);
    v["reported"] = isReported;
    v["profile"] = config::ToJSON(deps.Printers->ProfileFor(info));
    out.push_back(std::move(v));
  }
  co_return out;
}

boost::asio::awaitable<Answer> ServerImpl::testPrint(Exchange& ex) {
  std::string key;
  auto body = jsonBody(ex);
  if (!body || !json::ObjectReader(*body).Field("key", key).Finish() || key.empty())
    co_return writeError(400, "не указан принтер");
  auto refreshed = co_await deps.Printers->Refresh();
  if (!refreshed) co_return writeError(500, refreshed.error().Text());
  auto p = deps.Printers->Open(key);
  if (!p) co_return writeError(404, p.error().Text());
  printer::Info info = (*p)->Info();
  config::Profile profile = deps.Printers->ProfileFor(info);
  std::string job = labels::TestLabel(profile, labels::TestLabelTitle, portLine(info));
  size_t bytes = job.size();
  auto printed = co_await (*p)->Print(std::move(job));
  recordLocal(info.Key, "Пробная этикетка", bytes, printed ? std::nullopt : std::optional<Error>(printed.error()));
  if (!printed) {
    deps.Logger->Printf("пробная этикетка не ушла на {}: {}", printer::Describe(info), printed.error());
    co_return writeError(502, printed.error().Text());
  }
  deps.Logger->Printf("пробная этикетка передана на порт: {}, язык {}, {} байт", printer::Describe(info),
                      profile.Language, bytes);
  co_return writeMap(json::Object{{"ok", true}});
}

boost::asio::awaitable<Answer> ServerImpl::preview(Exchange& ex) {
  auto info = findPrinter(deps.Printers->All(), queryParam(ex.req, "key"));
  if (!info) co_return plainError(404, "404 page not found");
  config::Profile profile = deps.Printers->ProfileFor(*info);
  auto png = labels::TestLabelRaster(profile, labels::TestLabelTitle, portLine(*info)).PNG();
  if (!png) co_return writeError(500, png.error().Text());
  Response res{http::status::ok, 11};
  res.set(http::field::content_type, "image/png");
  res.set(http::field::cache_control, "no-store");
  res.body() = std::move(*png);
  co_return res;
}

boost::asio::awaitable<Answer> ServerImpl::profile(Exchange& ex) {
  std::string key;
  config::Profile p;
  auto body = jsonBody(ex);
  if (!body || !json::ObjectReader(*body).Field("key", key).Field("profile", p).Finish() || key.empty())
    co_return writeError(400, "не указан принтер");
  config::Profile stored = p.Normalize();
  deps.Config->Update([&](config::Data& d) { d.Profiles[key] = stored; });
  if (auto r = deps.Config->Save(); !r) co_return writeError(500, r.error().Text());
  wakeAgent();
  json::Object answer{{"ok", true}, {"profile", config::ToJSON(deps.Config->ProfileFor(key, config::DefaultProfile()))}};
  co_return writeMap(std::move(answer));
}

boost::asio::awaitable<Answer> ServerImpl::reportedHandler(Exchange& ex) {
  std::string key;
  bool reported = false;
  auto body = jsonBody(ex);
  if (!body || !json::ObjectReader(*body).Field("key", key).Field("reported", reported).Finish() || key.empty())
    co_return writeError(400, "не указан принтер");
  auto info = findPrinter(deps.Printers->All(), key);
  if (!info) co_return writeError(404, "принтер не найден");
  deps.Printers->SetReported(reported, *info);
  co_return saveAndWake();
}

boost::asio::awaitable<Answer> ServerImpl::refresh(Exchange&) {
  auto refreshed = co_await deps.Printers->Refresh();
  if (!refreshed) co_return writeError(500, refreshed.error().Text());
  wakeAgent();
  co_return writeMap(json::Object{{"ok", true}});
}

boost::asio::awaitable<Answer> ServerImpl::network(Exchange& ex) {
  std::string action, key, name, host;
  int port = 0;
  bool ask = false;
  auto body = jsonBody(ex);
  if (!body || !json::ObjectReader(*body)
                    .Field("action", action)
                    .Field("key", key)
                    .Field("name", name)
                    .Field("host", host)
                    .Field("port", port)
                    .Field("ask", ask)
                    .Finish())
    co_return writeError(400, "неверный запрос");
  if (action == "add") {
    auto added = deps.Config->AddNetwork(name, host, port);
    if (!added) co_return writeError(400, added.error().Text());
  } else if (action == "remove") {
    deps.Config->RemoveNetwork(key);
  } else {
    co_return writeError(400, "неизвестное действие");
  }
  auto refreshed = co_await deps.Printers->Refresh();
  if (!refreshed) deps.Logger->Printf("принтеры: {}", refreshed.error());
  co_return saveAndWake();
}

void ServerImpl::addPrinterRoutes() {
  routes_["/api/test"] = {protect([this](Exchange& ex) { return testPrint(ex); })};
  routes_["/api/preview"] = {authorizedOnly([this](Exchange& ex) { return preview(ex); })};
  routes_["/api/profile"] = {protect([this](Exchange& ex) { return profile(ex); })};
  routes_["/api/reported"] = {protect([this](Exchange& ex) { return reportedHandler(ex); })};
  routes_["/api/refresh"] = {protect([this](Exchange& ex) { return refresh(ex); })};
  routes_["/api/network"] = {protect([this](Exchange& ex) { return network(ex); })};
}

}  // namespace zm::ui
