/*
 * Builds the local-network station and ties it to the agent, the settings server and the
 * configuration. newStationLAN makes the gate, then the server that uses it, then the manager that
 * holds the server, and registers the binding callback last because it refers to both. The parts
 * get callbacks that read the configuration when called, so a new binding needs no rebuilding.
 */
#include "app/station.hpp"

#include "app/app.hpp"
#include "app/reloading_api.hpp"
#include "lan/addresses.hpp"
#include "lan/gate.hpp"

namespace zm::app {

namespace asio = boost::asio;

namespace {

// A fresh client for the binding of the moment, as at startup.
asio::awaitable<Result<void>> report(std::shared_ptr<config::Config> cfg, ScopePtr scope, lan::LANReport r) {
  // The client stays in this frame until the request made from it has ended.
  api::Client c = clientFor(*cfg);
  auto sending = c.ReportLAN(std::move(scope), api::LANReport{r.Addresses, r.Port, r.Fingerprint, r.Enabled});
  co_return co_await std::move(sending);
}

}  // namespace

StationLAN newStationLAN(std::shared_ptr<config::Config> cfg, std::shared_ptr<scales::Hub> hub,
                         std::shared_ptr<lan::Claims> claims, std::shared_ptr<ui::Server> settings,
                         std::shared_ptr<agent::Agent> agent, LoggerPtr logger, asio::any_io_executor ex) {
  auto gate = std::make_shared<lan::Gate>(
      [cfg] {
        return cfg->Read([](const config::Data& d) { return lan::Identity{d.SecretToken, d.DeviceID, d.CompanyID}; });
      },
      WallNow);

  lan::Deps deps;
  deps.Gate = gate;
  deps.Claims = std::move(claims);
  deps.Scales = [hub](const std::string& key) { return hub->Subscribe(key); };
  deps.Devices = settings->StationDevices();
  deps.Logger = logger;
  deps.Info = [cfg] {
    return cfg->Read([](const config::Data& d) { return lan::Info{d.DeviceID, d.DeviceName, std::string(kVersion)}; });
  };
  deps.AllowLoopback = false;
  auto server = lan::Server::New(std::move(deps), std::move(ex));

  // The agent holds the server weakly: its callback does nothing once the server is gone.
  agent->SetTerminalRevoked([weak = std::weak_ptr(server)](const std::string& terminal) {
    if (auto s = weak.lock()) s->Revoke(terminal);
  });

  auto dir = config::Config::Dir();
  // A failed folder lookup is logged and does not stop the building; the manager then gets an
  // empty path.
  if (!dir) logger->Printf("станция на ТСД: папка настроек: {}", dir.error());

  lan::ManagerDeps md;
  md.Server = server;
  md.Dir = dir ? *dir : std::filesystem::path();
  md.Enabled = [cfg] { return cfg->StationLANEnabled(); };
  md.SetEnabled = [cfg](bool on) { return cfg->SetStationLAN(on); };
  md.Port = [cfg] { return cfg->Read([](const config::Data& d) { return d.StationLANPort; }); };
  md.Connected = [cfg] { return cfg->Connected(); };
  md.Report = [cfg](ScopePtr scope, lan::LANReport r) { return report(cfg, std::move(scope), std::move(r)); };
  md.Addresses = lan::SystemLocalAddresses;
  md.Logger = logger;
  auto manager = std::make_shared<lan::Manager>(std::move(md));
  settings->SetStationLAN(manager);

  // Every way the binding changes (a code, one button, «Отключить», the
  // cabinet's revocation) passes through the configuration.
  cfg->OnBindingChanged([server = std::weak_ptr(server), manager = std::weak_ptr(manager)] {
    if (auto s = server.lock()) s->BindingChanged();
    if (auto m = manager.lock()) m->BindingChanged();
  });
  return {server, manager};
}

}  // namespace zm::app
