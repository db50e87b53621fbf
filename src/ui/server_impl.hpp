// The server's inside: listening, connections, the route table and guards.
#pragma once

#include <map>
#include <mutex>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/parser.hpp>

#include "config/config.hpp"
#include "cryptopro/trust.hpp"
#include "printer/printer.hpp"
#include "core/task_group.hpp"
#include "discovery/scanner.hpp"
#include "ui/connection_slots.hpp"
#include "ui/http.hpp"
#include "ui/server.hpp"

namespace zm::ui {

// The cabinet's job name: trimmed, a default when empty, at most 100 letters.
std::string localJobName(std::string_view name);

// Refuses a request, or answers its preflight, from its head alone, before
// any body is waited for; nothing when the handler may have it. Headers it
// adds to extra go on whatever answer follows (CORS).
using Guard = std::function<std::optional<Response>(const Request& head, http::fields& extra)>;

inline constexpr size_t kBodyLimit = 1 << 20;

// Lets a line through at most once a second, however often it comes.
class Rarely {
 public:
  bool Now();

 private:
  std::mutex mu_;
  std::chrono::steady_clock::time_point last_{};
};

struct Route {
  Handler handler;
  size_t bodyLimit = kBodyLimit;  // 0: the route reads no body
  Guard guard;
};

class ServerImpl : public Server, public std::enable_shared_from_this<ServerImpl> {
 public:
  ServerImpl(Deps deps, boost::asio::any_io_executor ex, Limits limits = {});

  Result<std::string> Start() override;
  Result<void> Stop(Duration deadline) override;
  std::string URL() const override;
  std::string Address() const override { return addr_; }
  void SetStationLAN(std::shared_ptr<lan::Manager> manager) override;
  std::shared_ptr<lan::Devices> StationDevices() override;
  void AttachScan(std::shared_ptr<const discovery::Scanner> scanner) override;
  void TrustCryptoProOnce() override { cryptoPro_->Once(); }

  // Access rules.
  bool authorized(const Request& req) const;
  static bool ownOrigin(const Request& req);
  static bool loopbackHost(std::string_view hostHeader);
  bool cabinetOrigin(std::string_view origin) const;
  Route protect(Handler h, size_t bodyLimit = kBodyLimit) const;
  Route local(Handler h) const { return localMethod(std::move(h), http::verb::get, kBodyLimit); }
  Route localPost(Handler h, size_t bodyLimit = kBodyLimit) const {
    return localMethod(std::move(h), http::verb::post, bodyLimit);
  }
  // The search's own rule: the token, this very address as host and origin,
  // no cross-site fetch.
  bool scanAllowed(const Request& req) const;
  // A route for the token holder, whatever the method.
  Route authorizedOnly(Handler h) const;

  Deps deps;
  NowFunc now = WallNow;
  MonoFunc mono = MonoNow;  // what waits and limits are measured on

 private:
  Route localMethod(Handler h, http::verb allowed, size_t bodyLimit) const;
  void buildRoutes();
  void addPageRoutes();
  void addSettingsRoutes();
  void addLocalRoutes();
  void addPrinterRoutes();
  void addScaleRoutes();
  void addLinkRoutes();
  void addStationRoutes();
  void addDesktopRoutes();
  const Route& route(const std::string& path) const;
  boost::asio::awaitable<void> acceptLoop();
  boost::asio::awaitable<void> session(boost::asio::ip::tcp::socket sock, std::shared_ptr<ConnectionSlots::Slot> slot);
  // Reads the body the route takes, within its deadline; false when the
  // connection is to end.
  boost::asio::awaitable<bool> readBody(std::shared_ptr<boost::beast::tcp_stream> stream, boost::beast::flat_buffer& buffer,
                                        http::request_parser<http::string_body>& parser, const Route& r, Exchange& ex,
                                        ScopePtr dropped);
  boost::asio::awaitable<void> drain(std::shared_ptr<boost::beast::tcp_stream> stream, ScopePtr dropped);
  void logRarely(Rarely& rarely, const std::string& line);

  boost::asio::any_io_executor ex_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  std::string addr_;
  ScopePtr stopping_ = Scope::Make();  // idle connections end
  Limits limits_;
  std::shared_ptr<ConnectionSlots> slots_;
  Rarely acceptFailed_, madeRoom_, turnedAway_;
  ScopePtr life_ = Scope::Make();      // everything ends
  std::shared_ptr<TaskGroup> tasks_;
  std::map<std::string, Route> routes_;

  // Handlers.
  boost::asio::awaitable<Answer> index(Exchange& ex);
  boost::asio::awaitable<Answer> status(Exchange& ex);
  boost::asio::awaitable<Answer> logHandler(Exchange& ex);
  boost::asio::awaitable<Answer> checkUpdate(Exchange& ex);
  boost::asio::awaitable<Answer> sendLogs(Exchange& ex);
  boost::asio::awaitable<Answer> localInfo(Exchange& ex);
  boost::asio::awaitable<Answer> localOpen(Exchange& ex);
  boost::asio::awaitable<Answer> testPrint(Exchange& ex);
  boost::asio::awaitable<Answer> preview(Exchange& ex);
  boost::asio::awaitable<Answer> profile(Exchange& ex);
  boost::asio::awaitable<Answer> reportedHandler(Exchange& ex);
  boost::asio::awaitable<Answer> refresh(Exchange& ex);
  boost::asio::awaitable<Answer> network(Exchange& ex);
  boost::asio::awaitable<Answer> localPrint(Exchange& ex);
  boost::asio::awaitable<Answer> localPrinters(Exchange& ex);
  boost::asio::awaitable<Answer> connectPreview(Exchange& ex);
  boost::asio::awaitable<Answer> connect(Exchange& ex);
  boost::asio::awaitable<Answer> disconnect(Exchange& ex);
  boost::asio::awaitable<Answer> linkBegin(Exchange& ex);
  boost::asio::awaitable<Answer> linkOffer(Exchange& ex);
  boost::asio::awaitable<Answer> linkStatus(Exchange& ex);
  // A reported printer, looked up again after one refresh when missing.
  boost::asio::awaitable<std::optional<printer::Info>> cabinetPrinter(std::string key);
  boost::asio::awaitable<Answer> scalesHandler(Exchange& ex);
  boost::asio::awaitable<Answer> scaleStream(Exchange& ex);
  boost::asio::awaitable<Answer> scaleClaim(Exchange& ex);
  boost::asio::awaitable<Answer> scaleLink(Exchange& ex);
  boost::asio::awaitable<Answer> stationLAN(Exchange& ex);
  boost::asio::awaitable<Answer> stationFirewall(Exchange& ex);

 public:
  // The printers offered to the cabinet, as its page lists them.
  boost::asio::awaitable<Result<json::Array>> cabinetPrinterList();
  // The station's terminals print through this, with the cabinet's rules.
  boost::asio::awaitable<Result<Duration>> stationPrint(std::string key, std::string name, std::string payload);
  json::Value scaleList();

 private:
  std::shared_ptr<lan::Manager> station() const;
  json::Object stationState();
  boost::asio::awaitable<Answer> autostartHandler(Exchange& ex);
  boost::asio::awaitable<Answer> shortcutHandler(Exchange& ex);
  boost::asio::awaitable<Answer> trustSites(Exchange& ex);
  boost::asio::awaitable<Answer> untrustSites(Exchange& ex);

  // Shared steps of the handlers.
  Answer saveAndWake();
  boost::asio::awaitable<json::Value> printerViews();
  void wakeAgent();
  void addScaleViews(json::Object& status);
  void addLocalScales(json::Object& info);
  Answer addScale(config::Scale s);
  void dropScale(const std::string& key);
  void addDesktopViews(json::Object& status);
  Result<void> applyShortcut(const std::string& action);
  void recordLocal(const std::string& key, const std::string& name, size_t bytes, std::optional<Error> err);

  mutable std::mutex stationMu_;
  std::shared_ptr<lan::Manager> station_;
  // The network search and the model query for a printer added by address.
  boost::asio::awaitable<Answer> scanHandler(Exchange& ex);
  std::vector<discovery::Known> knownDevices(const discovery::Kind& kind) const;
  boost::asio::awaitable<void> identifyNetwork(ScopePtr ctx, std::string requested, config::NetworkPrinter entry);
  std::shared_ptr<class scanSession> scan_;
  std::function<boost::asio::awaitable<std::optional<std::string>>(ScopePtr, std::string, int)> modelAt_;

  std::mutex openMu_;
  std::optional<MonoTime> openedAt_;
  std::unique_ptr<cryptopro::Trust> cryptoPro_;
};

}  // namespace zm::ui
