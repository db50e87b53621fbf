// The settings page's desktop switches: start at logon, the desktop
// shortcut and the CryptoPro plug-in's trusted sites.
#include "config/config.hpp"
#include "cryptopro/trust.hpp"
#include "platform/desktop_entries.hpp"
#include "ui/server_impl.hpp"

namespace zm::ui {

namespace {

// The settings view and the answers of trustSites and untrustSites share this shape, so the page
// reads the same five fields whether it loads or has just changed something.
json::Value stateView(const cryptopro::State& s) {
  return json::Object{{"supported", s.supported}, {"installed", s.installed}, {"trusted", s.trusted},
                      {"added", s.added},         {"declined", s.declined}};
}

// A missing plug-in gets 409, so the page can tell that state from a real failure, which gets 500.
Answer stateAnswer(const Result<cryptopro::State>& r) {
  if (r) return writeJSON(stateView(*r));
  return writeError(r.error().Is(cryptopro::ErrNotInstalled) ? 409 : 500, r.error().Text());
}

}  // namespace

// Adds its keys to an object the caller is already filling. Autostart and Shortcut may be null and
// then read as false, while Config and cryptoPro_ must be set.
void ServerImpl::addDesktopViews(json::Object& v) {
  v["autostart"] = deps.Autostart && deps.Autostart->Enabled();
  // The && chain keeps Exists from being called on a null or unsupported Shortcut.
  const bool supported = deps.Shortcut && deps.Shortcut->Supported();
  const bool exists = supported && deps.Shortcut->Exists();
  const bool offered = deps.Config->Read([](const config::Data& d) { return d.ShortcutOffered; });
  // With support, no shortcut on the desktop and ShortcutOffered still false, offer is true. Once
  // applyShortcut has set that flag, offer stays false even if the shortcut is later removed.
  v["shortcut"] = json::Object{{"supported", supported}, {"exists", exists}, {"offer", supported && !exists && !offered}};
  v["cryptoPro"] = stateView(cryptoPro_->Current());
}

boost::asio::awaitable<Answer> ServerImpl::autostartHandler(Exchange& ex) {
  bool enabled = false;
  auto body = jsonBody(ex);
  if (!body || !json::ObjectReader(*body).Field("enabled", enabled).Finish()) co_return writeError(400, "неверный запрос");
  if (!deps.Autostart) co_return writeError(500, "автозапуск здесь недоступен");
  // The system entry changes first and the config follows only on success, so a refused change is
  // not stored as the chosen setting.
  auto r = enabled ? deps.Autostart->Enable() : deps.Autostart->Disable();
  if (!r) co_return writeError(500, r.error().Text());
  deps.Config->Update([enabled](config::Data& d) { d.Autostart = enabled; });
  co_return saveAndWake();
}

// "dismiss" touches no shortcut: r is still Ok, so the call goes straight on to recording the
// answer.
Result<void> ServerImpl::applyShortcut(const std::string& action) {
  if (!deps.Shortcut || !deps.Shortcut->Supported()) return Fail("ярлыка на рабочем столе здесь нет");
  Result<void> r = Ok();
  if (action == "create") r = deps.Shortcut->Create();
  else if (action == "remove") r = deps.Shortcut->Remove();
  else if (action != "dismiss") return Fail("неизвестное действие");
  // A failed create or remove leaves before the flag is set, so an offer that was open stays open.
  if (!r) return r;
  // Answered once, the offer is not made again.
  deps.Config->Update([](config::Data& d) { d.ShortcutOffered = true; });
  return deps.Config->Save();
}

boost::asio::awaitable<Answer> ServerImpl::shortcutHandler(Exchange& ex) {
  std::string action;
  auto body = jsonBody(ex);
  if (!body || !json::ObjectReader(*body).Field("action", action).Finish()) co_return writeError(400, "неверный запрос");
  if (auto r = applyShortcut(action); !r) co_return writeError(500, r.error().Text());
  co_return writeJSON(json::Object{{"ok", true}});
}

boost::asio::awaitable<Answer> ServerImpl::trustSites(Exchange&) { co_return stateAnswer(cryptoPro_->Add()); }

boost::asio::awaitable<Answer> ServerImpl::untrustSites(Exchange&) { co_return stateAnswer(cryptoPro_->Remove()); }

void ServerImpl::addDesktopRoutes() {
  routes_["/api/autostart"] = {protect([this](Exchange& ex) { return autostartHandler(ex); })};
  routes_["/api/shortcut"] = {protect([this](Exchange& ex) { return shortcutHandler(ex); })};
  routes_["/api/cryptopro/trust"] = {protect([this](Exchange& ex) { return trustSites(ex); })};
  routes_["/api/cryptopro/untrust"] = {protect([this](Exchange& ex) { return untrustSites(ex); })};
}

}  // namespace zm::ui
