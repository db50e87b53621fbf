// The local API the cabinet's web page calls across origins.
#include "core/blocking.hpp"
#include "core/version.hpp"
#include "config/config.hpp"
#include "desktop/prompt.hpp"
#include "ui/server_impl.hpp"

namespace zm::ui {

namespace {

// The caller picks a key and only the fragment stored here reaches the URL, so no text from the
// request gets into the address that is opened. The empty key opens the page without a fragment.
const std::map<std::string, std::string, std::less<>> kTabs = {{"", ""}, {"printers", "#printers"}, {"scales", "#scales"}};

json::Value localBinding(const config::Data& d) {
  json::Object o;
  // Both halves are needed: a server without a token, or a token without a server, counts as not
  // connected.
  bool connected = !d.Server.empty() && !d.SecretToken.empty();
  o["connected"] = connected;
  // Unset company fields are left out rather than sent empty, so the caller must expect them to be
  // absent.
  if (connected) {
    if (d.CompanyID) o["companyId"] = d.CompanyID;
    if (!d.CompanyName.empty()) o["companyName"] = d.CompanyName;
    if (!d.CompanyINN.empty()) o["companyInn"] = d.CompanyINN;
    if (!d.Server.empty()) o["server"] = d.Server;
  }
  if (!connected && d.Revoked) o["revoked"] = true;
  return o;
}

}  // namespace

boost::asio::awaitable<Answer> ServerImpl::localInfo(Exchange&) {
  // One snapshot serves the whole answer, so the device and link fields come from the same moment.
  config::Data d = deps.Config->Snapshot();
  json::Object o;
  o["app"] = "zenvir-mostin";
  o["deviceId"] = d.DeviceID;
  o["deviceName"] = d.DeviceName;
  o["features"] = json::Array{"scales", "print", "scales-link", "link", "net-scan", "open-settings"};
  o["link"] = localBinding(d);
  o["remote"] = desktop::IsRemoteSession();
  if (deps.Scales) {
    addLocalScales(o);
  } else {
    // Both keys are present even without scales, so the page can always walk the arrays.
    o["scaleLinks"] = json::Array{};
    o["scales"] = json::Array{};
  }
  o["version"] = kVersion;
  co_return writeMap(std::move(o));
}

// The body is optional: an empty one leaves tab as "", which kTabs accepts.
boost::asio::awaitable<Answer> ServerImpl::localOpen(Exchange& ex) {
  std::string tab;
  // This handler parses the body itself, without jsonBody, so it must check the size flag on its
  // own.
  if (ex.bodyTooLarge) co_return writeError(400, "запрос не разобран");
  if (!ex.req.body().empty()) {
    auto v = json::Parse(ex.req.body());
    if (!v || !json::ObjectReader(*v).Field("tab", tab).Finish()) co_return writeError(400, "запрос не разобран");
  }
  auto fragment = kTabs.find(tab);
  if (fragment == kTabs.end()) co_return writeError(400, "нет такой вкладки");
  {
    // The block ends before the co_await below: a mutex must not be held while a coroutine is
    // suspended, as it may resume on another thread.
    std::lock_guard lk(openMu_);
    MonoTime t = mono();
    // A refused call does not move openedAt_. After an opening at second 0, a call at second 3
    // gets 429 and one at second 5 goes through.
    if (openedAt_ && t - *openedAt_ < std::chrono::seconds(5)) co_return writeError(429, "Мостин только что открывали");
    openedAt_ = t;  // a failed attempt counts too
  }
  // This failure stands when no opener is set, so that case takes the same 502 path as a failed
  // opening.
  Result<void> opened = Fail("нет способа открыть браузер");
  if (deps.OpenPage) {
    // The opener waits for the system's answer: off the I/O threads.
    auto opening = RunBlocking([open = deps.OpenPage, url = URL() + fragment->second] { return open(url); });
    opened = co_await std::move(opening);
  }
  if (!opened) {
    if (deps.Logger) deps.Logger->Printf("не удалось открыть браузер: {}", opened.error());
    co_return writeError(502, "Не удалось открыть браузер. Откройте Мостин значком в трее");
  }
  co_return writeMap(json::Object{{"ok", true}});
}

void ServerImpl::addLocalRoutes() {
  routes_["/local/v1/info"] = {local([this](Exchange& ex) { return localInfo(ex); })};
  // The body is at most one short tab name, hence the small limit.
  routes_["/local/v1/open"] = localPost([this](Exchange& ex) { return localOpen(ex); }, 256);
}

}  // namespace zm::ui
