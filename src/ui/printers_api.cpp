// Printers on the settings page: the reporting switch, label profiles, test
// labels and their preview, refresh and network printers.
#include "agent/agent.hpp"
#include "config/config.hpp"
#include "core/encoding.hpp"
#include "core/strings.hpp"
#include "printer/classify.hpp"
#include "labels/labels.hpp"
#include "printer/json.hpp"
#include "printer/registry.hpp"
#include "ui/server_impl.hpp"

namespace zm::ui {

namespace {

// The second line of a test label: where the job goes.
std::string portLine(const printer::Info& info) {
  // A network printer has no local port to name, so its host is shown instead.
  return info.Kind == "tcp" ? "NET " + info.Host : info.Port;
}

// Returns a copy, so the result stays valid when the list was only a temporary, as in preview and
// cabinetPrinter.
std::optional<printer::Info> findPrinter(const std::vector<printer::Info>& list, const std::string& key) {
  for (const auto& i : list)
    if (i.Key == key) return i;
  return std::nullopt;
}

struct KeyRequest {
  std::string key;
};

}  // namespace

// The last step for handlers that have already changed the config in memory. If saving fails the
// agent is not woken and the page gets 500.
Answer ServerImpl::saveAndWake() {
  if (auto r = deps.Config->Save(); !r) return writeError(500, r.error().Text());
  wakeAgent();
  return writeMap(json::Object{{"ok", true}});
}

// Lists every printer, hidden ones too, so the page can offer to switch them back on.
boost::asio::awaitable<json::Value> ServerImpl::printerViews() {
  // Read once before the loop, so each printer is checked against the same reported list.
  auto reported = deps.Printers->Reported();
  json::Array out;
  for (const auto& info : deps.Printers->All()) {
    json::Object v = printer::ToJSON(info);
    bool isReported = findPrinter(reported, info.Key).has_value();
    // Health is asked only of reported printers; the others read as online.
    printer::Health h;
    // Awaited one printer at a time, so slow answers add up over the list.
    if (isReported) h = co_await deps.Printers->Health(info);
    // Health fields go flat into the printer's own object; a health key of the same name would
    // replace the printer's value.
    for (auto& kv : printer::ToJSON(h)) v[kv.key()] = kv.value();
    v["hidden"] = deps.Config->IsHidden(info.Key);
    v["reported"] = isReported;
    v["profile"] = config::ToJSON(deps.Printers->ProfileFor(info));
    out.push_back(std::move(v));
  }
  co_return out;
}

// Refreshes first, so that the key is looked up in the current list and a failed refresh is told
// apart (500) from an unknown key (404).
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
  // Taken now because the job is moved into Print below, and the size is still needed for the
  // record and the log.
  size_t bytes = job.size();
  auto printed = co_await (*p)->Print(std::move(job));
  // Recorded before the result is checked, so failed attempts appear too, with their error.
  recordLocal(info.Key, "Пробная этикетка", bytes, printed ? std::nullopt : std::optional<Error>(printed.error()));
  if (!printed) {
    deps.Logger->Printf("пробная этикетка не ушла на {}: {}", printer::Describe(info), printed.error());
    co_return writeError(502, printed.error().Text());
  }
  deps.Logger->Printf("пробная этикетка передана на порт: {}, язык {}, {}", printer::Describe(info),
                      profile.Language, ByteCount(static_cast<int64_t>(bytes)));
  co_return writeMap(json::Object{{"ok", true}});
}

// Uses the same profile, title and port line as testPrint, so the picture shows the label that
// would be printed. It searches All, so a hidden printer can be previewed as well.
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

// The key is not checked against the printer list, so a profile can be stored for a printer that
// is absent at the moment.
boost::asio::awaitable<Answer> ServerImpl::profile(Exchange& ex) {
  std::string key;
  config::Profile p;
  auto body = jsonBody(ex);
  if (!body || !json::ObjectReader(*body).Field("key", key).Field("profile", p).Finish() || key.empty())
    co_return writeError(400, "не указан принтер");
  // Only the normalized profile is stored; values from the page never reach the config as they
  // came.
  config::Profile stored = p.Normalize();
  deps.Config->Update([&](config::Data& d) { d.Profiles[key] = stored; });
  // Does the steps of saveAndWake by hand, because the answer must also carry the profile.
  if (auto r = deps.Config->Save(); !r) co_return writeError(500, r.error().Text());
  wakeAgent();
  // Read back from the config, so the page shows what was kept, which may differ from what it
  // sent.
  json::Object answer{{"ok", true}, {"profile", config::ToJSON(deps.Config->ProfileFor(key, config::DefaultProfile()))}};
  co_return writeMap(std::move(answer));
}

boost::asio::awaitable<Answer> ServerImpl::reportedHandler(Exchange& ex) {
  std::string key;
  bool reported = false;
  auto body = jsonBody(ex);
  if (!body || !json::ObjectReader(*body).Field("key", key).Field("reported", reported).Finish() || key.empty())
    co_return writeError(400, "не указан принтер");
  // Must search All and not Reported: a printer that is switched off is missing from the reported
  // list and could never be switched on again.
  auto info = findPrinter(deps.Printers->All(), key);
  if (!info) co_return writeError(404, "принтер не найден");
  deps.Printers->SetReported(reported, *info);
  co_return saveAndWake();
}

// Wakes the agent only after a successful refresh.
boost::asio::awaitable<Answer> ServerImpl::refresh(Exchange&) {
  auto refreshed = co_await deps.Printers->Refresh();
  if (!refreshed) co_return writeError(500, refreshed.error().Text());
  wakeAgent();
  co_return writeMap(json::Object{{"ok", true}});
}

// One route for both actions. A change of the config is followed by a refresh and then
// saveAndWake, while a bad action or a refused address returns before either.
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
    // Asking the printer about itself is optional and is awaited here, so it is over before the
    // refresh below starts.
    if (ask) {
      auto identifying = identifyNetwork(ex.scope, name, *added);
      co_await std::move(identifying);
    }
  } else if (action == "remove") {
    deps.Config->RemoveNetwork(key);
  } else {
    co_return writeError(400, "неизвестное действие");
  }
  auto refreshed = co_await deps.Printers->Refresh();
  // Only logged: the printer has already been added or removed in the config, and that change must
  // still be saved.
  if (!refreshed) deps.Logger->Printf("принтеры: {}", refreshed.error());
  co_return saveAndWake();
}

// Finds a printer the cabinet may use. The current reported list is tried first, and only a miss
// costs a refresh, after which the list is searched once more. The key is taken by value, so the
// coroutine owns it while suspended.
boost::asio::awaitable<std::optional<printer::Info>> ServerImpl::cabinetPrinter(std::string key) {
  if (key.empty()) co_return std::nullopt;
  if (auto found = findPrinter(deps.Printers->Reported(), key)) co_return found;
  auto refreshed = co_await deps.Printers->Refresh();
  if (!refreshed) co_return std::nullopt;
  co_return findPrinter(deps.Printers->Reported(), key);
}

// Keeps the job name short for the record; a blank name gets a default one.
std::string localJobName(std::string_view name) {
  std::string trimmed = printer::Trim(std::string(name));
  if (trimmed.empty()) return "Этикетка из кабинета";
  // The first 100 letters, counted in code points.
  size_t points = 0, i = 0;
  while (i < trimmed.size() && points < 100) {
    unsigned char c = static_cast<unsigned char>(trimmed[i]);
    // The lead byte tells the length of a UTF-8 sequence. A Cyrillic letter starting with 0xD0
    // gives 0xD0 >> 5 = 6, so two bytes, and 100 such letters keep 200 bytes. A stray byte counts
    // as one, so the loop always moves on.
    i += c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    ++points;
  }
  // A sequence cut off at the end of the name can carry i past the size, hence the min.
  return trimmed.substr(0, std::min(i, trimmed.size()));
}

// Prints a ready stream of printer commands sent by the cabinet's page. Each check answers before
// anything is opened, so a refused request sends nothing to a printer and leaves no record.
boost::asio::awaitable<Answer> ServerImpl::localPrint(Exchange& ex) {
  // 4 MB (4 * 1024 * 1024), counted after decoding; the route's own limit counts the encoded body.
  constexpr size_t kMaxPayload = 4194304;
  if (ex.bodyTooLarge) co_return writeError(413, "этикетка больше 4 МБ");
  std::string key, payload64, name;
  auto body = jsonBody(ex);
  if (!body || !json::ObjectReader(*body).Field("printerKey", key).Field("payloadBase64", payload64).Field("name", name).Finish())
    co_return writeError(400, "запрос печати не разобран");
  auto payload = Base64Decode(payload64);
  if (!payload || payload->empty()) co_return writeError(400, "нет потока команд принтера");
  // Still needed behind the route limit: that leaves 4096 bytes for the other fields, and a body
  // with short ones could use them to carry a payload slightly over the limit.
  if (payload->size() > kMaxPayload) co_return writeError(413, "этикетка больше 4 МБ");
  // Goes through the reported list, so a printer hidden on the settings page is answered with 404
  // even if it exists.
  auto info = co_await cabinetPrinter(key);
  if (!info) co_return writeError(404, "принтер не найден или недоступен кабинету");
  auto p = deps.Printers->Open(key);
  if (!p) co_return writeError(404, p.error().Text());
  std::string jobName = localJobName(name);
  size_t bytes = payload->size();
  // The steady clock does not jump when the system time is changed. Only Print is measured, not
  // the refresh or the opening.
  auto started = std::chrono::steady_clock::now();
  auto printed = co_await (*p)->Print(std::move(*payload));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  // As in testPrint, recorded whether or not the printing succeeded.
  recordLocal(key, jobName, bytes, printed ? std::nullopt : std::optional<Error>(printed.error()));
  printer::Info opened = (*p)->Info();
  if (!printed) {
    deps.Logger->Printf("этикетка из кабинета не ушла на {}: {}", printer::Describe(opened), printed.error());
    co_return writeError(502, printed.error().Text());
  }
  deps.Logger->Printf("этикетка из кабинета передана на порт: {}, язык {}, {}, {} мс", printer::Describe(opened),
                      deps.Printers->ProfileFor(opened).Language, ByteCount(static_cast<int64_t>(bytes)), ms);
  // durationMs comes from the steady clock, while printedAt is a clock time for people to read.
  co_return writeMap(json::Object{{"durationMs", ms}, {"ok", true}, {"printedAt", FormatRFC3339(now(), 0)}});
}

// A failed refresh gives 503 and no list, so the page does not take an old list for the current
// one.
boost::asio::awaitable<Answer> ServerImpl::localPrinters(Exchange&) {
  auto listing = cabinetPrinterList();
  auto list = co_await std::move(listing);
  if (!list) co_return writeError(503, list.error().Text());
  co_return writeMap(json::Object{{"printers", std::move(*list)}});
}

// Returns a Result so that the caller chooses the status. Only reported printers are included;
// hidden ones do not appear at all.
boost::asio::awaitable<Result<json::Array>> ServerImpl::cabinetPrinterList() {
  auto refreshed = co_await deps.Printers->Refresh();
  if (!refreshed) co_return Fail(refreshed.error());
  json::Array list;
  for (const auto& info : deps.Printers->Reported()) {
    // Built by the agent's own function, so the page gets the name, language and sizes as the
    // agent works them out.
    api::PrinterReport r = agent::PrinterReport(info, deps.Printers->ProfileFor(info));
    json::Object p{{"key", r.Key},
                   {"name", r.Name},
                   {"kind", r.Kind},
                   {"language", r.Language},
                   {"dpi", r.DPI},
                   {"darkness", r.Darkness},
                   {"speed", r.Speed},
                   {"gapMm", r.GapMm},
                   {"direction", r.Direction},
                   {"offsetXDots", r.OffsetXDots},
                   {"offsetYDots", r.OffsetYDots},
                   {"labelWidthMm", r.LabelWidthMm},
                   {"labelHeightMm", r.LabelHeightMm},
                   {"compressLarge", r.CompressLarge}};
    // Asked of each printer in turn, so the answer waits for the slowest of them and all the
    // others. The fields are merged flat, as in printerViews.
    printer::Health h = co_await deps.Printers->Health(info);
    for (auto& kv : printer::ToJSON(h)) p[kv.key()] = kv.value();
    list.push_back(std::move(p));
  }
  co_return list;
}

// buildRoutes calls this only when Printers is set, which is why the handlers here use it without
// a null check.
void ServerImpl::addPrinterRoutes() {
  routes_["/local/v1/printers"] = {local([this](Exchange& ex) { return localPrinters(ex); })};
  // Base64 turns 4194304 bytes into 1398102 groups of 4 characters, 5592408 in all; 4096 more for
  // the key, the name and the JSON around them make 5596504. Change it together with kMaxPayload
  // in localPrint.
  routes_["/local/v1/print"] = localPost([this](Exchange& ex) { return localPrint(ex); }, 5596504);
  routes_["/api/test"] = {protect([this](Exchange& ex) { return testPrint(ex); })};
  // Not wrapped in protect, which would turn away the GET an image is loaded with.
  routes_["/api/preview"] = {authorizedOnly([this](Exchange& ex) { return preview(ex); })};
  routes_["/api/profile"] = {protect([this](Exchange& ex) { return profile(ex); })};
  routes_["/api/reported"] = {protect([this](Exchange& ex) { return reportedHandler(ex); })};
  routes_["/api/refresh"] = {protect([this](Exchange& ex) { return refresh(ex); })};
  routes_["/api/network"] = {protect([this](Exchange& ex) { return network(ex); })};
}

}  // namespace zm::ui
