#include "app/app.hpp"

#include <filesystem>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "agent/agent.hpp"
#include "app/flags.hpp"
#include "app/page_opener.hpp"
#include "app/reloading_api.hpp"
#include "app/revocation.hpp"
#include "app/single_instance.hpp"
#include "app/station.hpp"
#include "app/tray_handlers.hpp"
#include "config/config.hpp"
#include "core/runtime.hpp"
#include "core/scope.hpp"
#include "core/task_group.hpp"
#include "discovery/scanner.hpp"
#include "desktop/icons.hpp"
#include "desktop/tray.hpp"
#include "logging/log_file.hpp"
#include "platform/desktop_entries.hpp"
#include "platform/program_file.hpp"
#include "platform/secret_box.hpp"
#include "platform/system.hpp"
#include "desktop/prompt.hpp"
#include "lan/claims.hpp"
#include "pairing/code_functions.hpp"
#include "pairing/manager.hpp"
#include "printer/registry.hpp"
#include "ui/server.hpp"
#include "scales/cabinet_links.hpp"
#include "scales/hub.hpp"
#include "scales/registry.hpp"
#include "support/support.hpp"
#include "update/check.hpp"
#include "update/update.hpp"

namespace zm::app {
namespace {

[[noreturn]] void fail(const Error& e) {
  platform::WriteStderr(e.Text() + "\n");
  std::exit(1);
}

std::string settingsAddress(const config::Config& cfg) {
  return cfg.Read([](const config::Data& d) { return fmt::format("http://127.0.0.1:{}/?t={}", d.UIPort, d.UIToken); });
}

// Takes the lock, or ends the process as a second copy does.
void singleInstance(const Flags& flags, const config::Config& cfg, const std::filesystem::path& settings) {
  auto attempt = [] { return Acquire(kAppID); };
  auto r = flags.restarted ? waitFor(attempt, std::chrono::seconds(15), std::chrono::milliseconds(200)) : attempt();
  if (r) return;
  if (!r.error().Is(ErrAlreadyRunning)) fail(r.error());
  // The running copy removes the file when it ends.
  if (!flags.minimized && !flags.restarted)
    (void)PageOpener(PageFilesDir(settings), platform::OpenURL).Open(settingsAddress(cfg));
  std::exit(0);
}

// The LAN search behind the settings page, with the system's networks,
// neighbour table, routes and TCP.
std::shared_ptr<discovery::Scanner> networkScanner(LoggerPtr logger) {
  using namespace std::chrono_literals;
  auto s = std::make_shared<discovery::Scanner>();
  s->Logger = std::move(logger);
  s->PrinterPort = 9100;
  s->SNMPPort = 161;
  s->CASPort = 20304;
  s->MertechPort = 1111;
  s->POS2Port = 1112;
  s->MassaKPort = 5001;
  s->networks = discovery::systemNetworks;
  s->neighbors = discovery::neighbors;
  s->route = discovery::routeSource;
  s->dial = discovery::dialTCP;
  s->sendPause = 4ms;
  s->sweepWait = 3s;
  s->connectWait = 2500ms;
  s->answerWait = 2500ms;
  return s;
}

// Entries written for an earlier place of the program file follow it.
void refreshEntries(platform::Autostart& autostart, platform::Shortcut& shortcut, const Logger& logger) {
  auto a = autostart.Refresh();
  if (!a) logger.Printf("автозапуск: {}", a.error());
  else if (*a) logger.Print("автозапуск: запись переписана на новое место программы");
  auto s = shortcut.Refresh();
  if (!s) logger.Printf("ярлык: {}", s.error());
  else if (*s) logger.Print("ярлык: переписан на новое место программы");
}

// The tray as this program fills it, on the calling thread until "Выход":
// the settings page, update checks on tasks of their own, the quit path, the
// status line, and the page at start.
void runTray(const Flags& flags, std::shared_ptr<config::Config> cfg, ui::Server& server,
             std::shared_ptr<agent::Agent> agent, Runtime& runtime, TaskGroup& tasks, ScopePtr shared, LoggerPtr logger,
             CheckUpdateFunc checkUpdate, std::function<void()> stopPrinting, std::function<void()> stopStation,
             PageOpener& pages) {
  auto openSettings = [&] {
    if (auto r = pages.Open(server.URL()); !r) logger->Printf("не удалось открыть браузер: {}", r.error());
  };
  desktop::TrayHandlers tray;
  tray.OpenSettings = openSettings;
  tray.CheckUpdate = [&, check = std::move(checkUpdate)](desktop::Notify notify) {
    auto scope = shared->WithTimeout(runtime.Executor(), std::chrono::seconds(120));
    tasks.Spawn(runtime.Strand(), CheckFromTray(check, scope, logger, std::move(notify)), "проверка обновлений");
  };
  tray.Quit = [&] {
    stopPrinting();  // first: no print may start once the program is on its way out
    shared->Cancel();
    (void)server.Stop(std::chrono::seconds(2));  // closes the scale hub first
    stopStation();
    logger->Print("Мостин остановлен пользователем");
  };
  tray.StatusText = [&] { return StatusText(cfg->Connected(), agent->Status()); };
  // The page opens at start, except for an autostarted or restarted copy
  // that is linked; the icon does not wait for the browser meanwhile.
  std::thread opening;
  auto start = [&] {
    if (!((flags.minimized || flags.restarted) && cfg->Connected())) opening = std::thread(openSettings);
  };
  desktop::RunTray(std::move(tray), start, desktop::SystemTray(logger));
  if (opening.joinable()) opening.join();
}

int run(const Flags& flags) {
  auto autostart = platform::SystemAutostart(kAppID, desktop::ThemeIcons);
  auto shortcut = platform::SystemShortcut(kAppID, desktop::ThemeIcons);

  auto dir = config::Config::Dir();
  if (!dir) fail(dir.error());
  auto loaded = config::Config::LoadFrom(*dir / "config.json", {platform::UserSecretBox(), platform::HostName()});
  if (!loaded) fail(loaded.error());
  std::shared_ptr<config::Config> cfg = std::move(*loaded);

  singleInstance(flags, *cfg, *dir);

  auto opened = logging::Open(*dir);
  if (!opened) fail(opened.error());
  auto [logFile, logger, stderrCopy] = *opened;
  cfg->OnSaveFailed([logger](const Error& e) {
    logger->Printf("настройки не сохранились, прежний config.json оставлен как был: {}", e);
  });

  if (auto r = cfg->RotateUIToken(); !r) logger->Printf("токен страницы настроек не обновился: {}", r.error());
  update::CleanupOld();
  refreshEntries(*autostart, *shortcut, *logger);
  logger->Printf("Зенвир Мостин {} запущен ({}/{})", kVersion, platform::OSWord(), platform::ArchWord());
  if (auto locked = cfg->SecretLocked())
    logger->Printf("секрет устройства не открылся: {}; Мостин не подключён, секрет сохранён в настройках "
                   "и откроется, когда вернётся ключ",
                   *locked);
  if (auto unsafe = cfg->SecretUnsafe())
    logger->Printf("секрет устройства не используется: {}; Мостин не подключён, пока его не подключат заново "
                   "или не перезапустят с папкой настроек, открытой только своему пользователю",
                   *unsafe);

  Runtime runtime(2);
  runtime.Start();

  // Printers: the registry over the spooler, with its health book, refreshed once.
  auto printers = printer::NewSystemRegistry(cfg, runtime.Executor(), logger);
  auto refreshed = boost::asio::co_spawn(runtime.Executor(), printers->Refresh(), boost::asio::use_future).get();
  if (!refreshed) logger->Printf("принтеры: {}", refreshed.error());

  // Scales: the registry, the hub that polls each scale once for all its
  // consumers, and the pass-through links the cabinet's page reads itself.
  auto scaleRegistry = std::make_shared<scales::Registry>(scales::RegistryOptions{cfg});
  scales::HubOptions hubOptions;
  hubOptions.cfg = cfg;
  hubOptions.logger = logger;
  hubOptions.open = scales::openLink;
  hubOptions.period = std::chrono::milliseconds(100);
  hubOptions.linger = std::chrono::seconds(3);
  hubOptions.delays = {std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(5)};
  hubOptions.greetSerial = std::chrono::milliseconds(250);
  hubOptions.greetTCP = std::chrono::milliseconds(1500);
  auto hub = std::make_shared<scales::Hub>(std::move(hubOptions), runtime.Executor());
  auto scaleLinks = std::make_shared<scales::Links>(
      scales::LinksOptions{cfg, logger, scales::dialScales, std::chrono::seconds(2)});

  // The cabinet, reached through the binding of the moment, and the print agent.
  auto cabinet = std::make_shared<reloadingAPI>(cfg, clientFor(*cfg));
  auto ledger = agent::Ledger::Open(*dir / "jobs-ledger.json", logger);
  auto printAgent = agent::Agent::Make(cfg, cabinet, printers, logger, {}, ledger);
  printAgent->SetRevoked(revocationHandler(cfg, logger, printAgent));

  // The update check, one at a time for the loop, the tray and the settings page.
  auto updater = update::Updater::Make(
      {.ManifestURL = [cfg] { return cfg->Read([](const config::Data& d) { return d.ManifestURL; }); },
       .Logger = logger,
       .Executor = runtime.Executor()});
  update::CheckFunc checkUpdate = updater->Func();

  // The confirmation window writes what it tried into the log.
  desktop::SetLogHook([logger](const std::string& line) { logger->Print(line); });

  // Who holds which scale, shared by the cabinet's page and the station.
  auto claims = std::make_shared<lan::Claims>();

  // Linking by code, its preview and revoking the binding, for the settings page.
  auto codes = std::make_shared<pairing::CodeFunctions>(
      cfg, [](std::string server, std::string deviceID) { return api::NewClient(server, deviceID, "", kVersion); },
      logger);
  // One-button linking from the cabinet's page, confirmed in the program's window.
  pairing::Deps pairingDeps;
  pairingDeps.Config = cfg;
  pairingDeps.Logger = logger;
  pairingDeps.NewClient = [](std::string server, std::string deviceID) {
    return pairing::APIClient(api::NewClient(std::move(server), std::move(deviceID), "", kVersion));
  };
  pairingDeps.Revoke = revokeAt;
  pairingDeps.Ask = desktop::Ask;
  pairingDeps.Remote = desktop::IsRemoteSession;
  pairingDeps.Linked = [printAgent] { printAgent->BindingChanged(); };
  auto pairingManager = pairing::Manager::Make(std::move(pairingDeps), runtime.Strand());

  auto pages = std::make_shared<PageOpener>(PageFilesDir(*dir), platform::OpenURL);
  ui::Deps deps;
  deps.Config = cfg;
  deps.Agent = printAgent;
  deps.Connect = [codes](ScopePtr s, std::string code) { return codes->Connect(std::move(s), std::move(code)); };
  deps.PreviewCode = [codes](ScopePtr s, std::string code) { return codes->Preview(std::move(s), std::move(code)); };
  deps.Revoke = [codes](ScopePtr s) { return codes->Revoke(std::move(s)); };
  deps.Pairing = pairingManager;
  deps.Printers = printers;
  deps.Scales = scaleRegistry;
  deps.Hub = hub;
  deps.Links = scaleLinks;
  deps.ScaleClaims = claims;
  deps.Logger = logger;
  deps.LogTail = [logFile](size_t n) { return logFile->Tail(n); };
  deps.OpenPage = [pages](const std::string& url) { return pages->Open(url); };
  deps.Autostart = autostart;
  deps.Shortcut = shortcut;
  deps.CheckUpdate = checkUpdate;
  // Log delivery: to the cabinet when linked, and to the support website when the build names one.
  deps.SendLogs = support::MakeSendLogs(
      {.Config = cfg,
       .LogTail = [logFile](size_t n) { return logFile->Tail(n); },
       .CreateIssue =
           [cabinet](ScopePtr s, std::string title, std::string body) {
             return cabinet->CreateIssue(std::move(s), std::move(title), std::move(body));
           },
       .Site = support::ConfiguredSiteSender(),
       .Logger = logger});
  auto server = ui::Server::New(std::move(deps), runtime.Executor());
  // The plug-in's list may be slow to read: its step does not hold up the start.
  std::thread cryptoProStep([server] { server->TrustCryptoProOnce(); });
  server->AttachScan(networkScanner(logger));

  // The station for handheld terminals; the agent's unlinked terminals close there.
  auto station = newStationLAN(cfg, hub, claims, server, printAgent, logger, runtime.Executor());

  auto address = server->Start();
  if (!address) {
    stderrCopy->Flush(std::chrono::seconds(1));  // the log's lines first, then why it stops
    fail(address.error());
  }
  logger->Printf("страница настроек: http://{}", *address);

  auto shared = Scope::Make();
  TaskGroup tasks(logger);
  tasks.Spawn(runtime.Strand(), printAgent->Run(shared), "опрос кабинета");
  tasks.Spawn(runtime.Strand(), printAgent->RunChannel(shared, channelDialer(cfg)), "канал с сервером");
  tasks.Spawn(runtime.Strand(), station.manager->Run(shared), "станция на ТСД");
  tasks.Spawn(runtime.Strand(), update::updateLoop(shared, logger, checkUpdate), "проверка обновлений");
  tasks.Spawn(runtime.Strand(), pairing::RememberCompany(shared, cfg, companyLookup(cfg), logger), "номер компании");

  runTray(flags, cfg, *server, printAgent, runtime, tasks, shared, logger, checkUpdate, [&] { printers->StopPrinting(); },
          [&] { station.server->Stop(std::chrono::seconds(1)); }, *pages);
  boost::asio::co_spawn(runtime.Executor(), tasks.Idle(), boost::asio::use_future).wait_for(std::chrono::seconds(2));
  cryptoProStep.join();

  runtime.Stop();
  stderrCopy->Flush(std::chrono::seconds(1));  // unless nobody reads standard error
  pages->RemoveFiles();
  (void)logFile->Close();
  return 0;
}

}  // namespace

int Main(int argc, char** argv) {
  platform::PrepareProcess();
  // The program file's name as started: an update replaces the file under it.
  (void)platform::ProgramPath();
  std::string program = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "zenvir-mostin";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = ParseFlags(program, args);
  if (auto* exit = std::get_if<FlagExit>(&parsed)) {
    platform::WriteStderr(exit->stderrText);
    return exit->status;
  }
  const Flags& flags = std::get<Flags>(parsed);
  if (flags.version) {
    platform::WriteStdout(std::string(kVersion) + "\n");
    return 0;
  }
  return run(flags);
}

}  // namespace zm::app
