// "/api/scan": the page starts, watches and stops the network search; and
// the model query for a network printer added by address.
#include <re2/re2.h>

#include "config/config.hpp"
#include "printer/classify.hpp"
#include "printer/registry.hpp"
#include "scales/registry.hpp"
#include "ui/scan_session.hpp"
#include "ui/server_impl.hpp"

namespace zm::ui {

namespace {

// The first dotted IPv4 address written in a queue's port name.
std::optional<std::string> addressIn(const std::string& port) {
  static const RE2 dotted(R"((\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}))");
  std::string found;
  if (!RE2::PartialMatch(port, dotted, &found)) return std::nullopt;
  return found;
}

}  // namespace

// Lists the devices already set up, for the search to take into account. A printer queue counts
// when its port name contains an address; it goes in with port 0, as the name is searched for an
// address alone, and with the last flag true. A missing registry gives an empty list.
std::vector<discovery::Known> ServerImpl::knownDevices(const discovery::Kind& kind) const {
  std::vector<discovery::Known> out;
  if (kind == discovery::KindScales) {
    if (!deps.Scales) return out;
    for (const auto& s : deps.Scales->All())
      if (s.Kind == "tcp") out.push_back({s.Host, s.Port, s.Name, false});
    return out;
  }
  if (!deps.Printers) return out;
  for (const auto& p : deps.Printers->All()) {
    if (p.Kind == "tcp") out.push_back({p.Host, p.TCP, p.Name, false});
    else if (auto a = addressIn(p.Port)) out.push_back({*a, 0, p.Name, true});
  }
  return out;
}

// Creates the session before registering the route, since scanHandler uses scan_ without a null
// check. The model query shares the same scanner, and until this runs identifyNetwork returns at
// once.
void ServerImpl::AttachScan(std::shared_ptr<const discovery::Scanner> scanner) {
  scan_ = std::make_shared<scanSession>(
      scanner, [this] { return mono(); }, [this](const discovery::Kind& k) { return knownDevices(k); }, tasks_, ex_);
  modelAt_ = [scanner](ScopePtr ctx, std::string host, int port) {
    return scanner->ModelAt(std::move(ctx), std::move(host), port);
  };
  auto guard = [this](const Request& req, http::fields&) -> std::optional<Response> {
    if (!scanAllowed(req)) return plainError(403, "forbidden");
    return std::nullopt;
  };
  routes_["/api/scan"] = {[this](Exchange& ex) { return scanHandler(ex); }, 4096, guard};
}

bool ServerImpl::scanAllowed(const Request& req) const {
  // Stricter than the other routes: a search sends probes into the LAN.
  if (!authorized(req) || header(req, "Host") != addr_) return false;
  const std::string own = "http://" + addr_;
  if (req.method() == http::verb::post && !hasHeader(req, "Origin")) return false;
  if (hasHeader(req, "Origin") && header(req, "Origin") != own) return false;
  return !hasHeader(req, "Sec-Fetch-Site") || header(req, "Sec-Fetch-Site") == "same-origin";
}

boost::asio::awaitable<Answer> ServerImpl::scanHandler(Exchange& ex) {
  if (ex.req.method() == http::verb::get) co_return writeJSON(scan_->view());
  if (ex.req.method() != http::verb::post) co_return plainError(405, "method not allowed");
  std::string action, kind;
  auto body = jsonBody(ex);
  if (!body || !json::ObjectReader(*body).Field("action", action).Field("kind", kind).Finish())
    co_return writeError(400, "неверный запрос");
  if (action == "stop") {
    scan_->stop();
    // The view may still say "running" here, because stop only asks the run to end.
    co_return writeJSON(scan_->view());
  }
  if (action != "start") co_return writeError(400, "неизвестное действие");
  if (kind != discovery::KindPrinters && kind != discovery::KindScales) co_return writeError(400, "неизвестно, что искать");
  if (!scan_->start(kind))
    co_return writeError(429, "Поиск только что запускали. Подождите несколько секунд и повторите.");
  co_return writeJSON(scan_->view());
}

boost::asio::awaitable<void> ServerImpl::identifyNetwork(ScopePtr ctx, std::string requested, config::NetworkPrinter entry) {
  if (!modelAt_) co_return;
  // The call gets its own statement so that its argument copies are not temporaries in the one
  // that awaits, the rule stated in scale_link.cpp.
  auto asking = modelAt_(ctx, entry.Host, entry.Port);
  auto m = co_await std::move(asking);
  if (!m) co_return;
  // A name the user typed is kept; a blank one is replaced by the model the printer reported,
  // under the same host and port.
  if (printer::Trim(requested).empty()) {
    if (auto renamed = deps.Config->AddNetwork(*m, entry.Host, entry.Port); !renamed) co_return;
  }
  printer::Info info;
  info.Name = *m;
  info = printer::Classify(info);
  // Classify had just the model name to go on. With no resolution guessed there is nothing worth
  // storing, so no profile is created.
  if (info.GuessedDPI == 0) co_return;
  deps.Config->Update([&](config::Data& d) {
    // Checked inside the update, since a profile may have been saved while the printer was being
    // asked; that one is left alone.
    if (d.Profiles.contains(entry.Key)) return;
    config::Profile p = config::DefaultProfile();
    p.DPI = info.GuessedDPI;
    if (!info.GuessedLanguage.empty()) p.Language = info.GuessedLanguage;
    d.Profiles[entry.Key] = p.Normalize();
  });
}

}  // namespace zm::ui
