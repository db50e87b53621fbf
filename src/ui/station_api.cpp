// The station's side of the settings server: the printers and scales its
// terminals reach, with the cabinet's printer rules, and the page's switch
// and firewall button.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/agent.hpp"
#include "core/strings.hpp"
#include "lan/manager.hpp"
#include "lan/station.hpp"
#include "platform/firewall.hpp"
#include "printer/registry.hpp"
#include "scales/registry.hpp"
#include "ui/server_impl.hpp"

namespace asio = boost::asio;

namespace zm::ui {

namespace {

// The size of the port range the firewall rule is asked for, counted from the first port.
constexpr int kStationPorts = 20;
// With a test before each pause, 5 s at 250 ms gives about 20 pauses and 21 tests.
constexpr auto kRuleWait = std::chrono::seconds(5);
constexpr auto kRuleEvery = std::chrono::milliseconds(250);

// Holds the settings server weakly: the station and the server live as long
// as the program, and neither keeps the other alive.
class LANDevices final : public lan::Devices {
 public:
  explicit LANDevices(std::weak_ptr<ServerImpl> server) : server_(std::move(server)) {}

  // The locked pointer stays in the coroutine's frame, so the server lives until the print is
  // over. Once the server is gone the call fails instead.
  asio::awaitable<Result<Duration>> Print(std::string key, std::string name, std::string payload) override {
    auto s = server_.lock();
    if (!s) co_return Fail(scales::ErrHubClosed);
    auto printing = s->stationPrint(std::move(key), std::move(name), std::move(payload));
    co_return co_await std::move(printing);
  }

  asio::awaitable<Result<json::Value>> Printers() override {
    auto s = server_.lock();
    if (!s) co_return Fail(scales::ErrHubClosed);
    auto listing = s->cabinetPrinterList();
    auto list = co_await std::move(listing);
    if (!list) co_return Fail(list.error());
    co_return json::Value(std::move(*list));
  }

  // Has no way to return an error, so a server that is gone looks like one without scales.
  json::Value Scales() override {
    auto s = server_.lock();
    return s ? s->scaleList() : json::Array{};
  }

 private:
  std::weak_ptr<ServerImpl> server_;
};

}  // namespace

void ServerImpl::SetStationLAN(std::shared_ptr<lan::Manager> manager) {
  std::lock_guard lk(stationMu_);
  station_ = std::move(manager);
}

// Hands out a copy, so the lock is not held while the caller works with the manager; the result is
// null until SetStationLAN has been called.
std::shared_ptr<lan::Manager> ServerImpl::station() const {
  std::lock_guard lk(stationMu_);
  return station_;
}

// Needs a server owned by a shared_ptr; otherwise the weak pointer is empty and every call on the
// devices finds no server.
std::shared_ptr<lan::Devices> ServerImpl::StationDevices() { return std::make_shared<LANDevices>(weak_from_this()); }

json::Value ServerImpl::scaleList() {
  json::Array out;
  if (deps.Scales)
    for (const auto& i : deps.Scales->All()) out.push_back(scales::ToJSON(i));
  return out;
}

// Looks the printer up by the cabinet's rules, opens it, prints and returns how long the printing
// took. A failure to find or open the printer is only logged; once Print has been called, the job
// is also recorded, whether it worked or not.
asio::awaitable<Result<Duration>> ServerImpl::stationPrint(std::string key, std::string name, std::string payload) {
  auto self = shared_from_this();
  auto looking = cabinetPrinter(key);
  auto info = co_await std::move(looking);
  if (!info) {
    deps.Logger->Printf("этикетка с ТСД не ушла: принтер {} не найден или недоступен", key);
    co_return Fail("принтер не найден или недоступен");
  }
  auto p = deps.Printers->Open(key);
  if (!p) {
    deps.Logger->Printf("этикетка с ТСД не ушла: {}", p.error());
    co_return Fail(p.error());
  }
  std::string jobName = localJobName(name);
  // Taken before the payload is moved into Print, since the record and the log line need it later.
  size_t bytes = payload.size();
  // Started after the lookup and the opening, so the returned time covers Print alone.
  auto started = std::chrono::steady_clock::now();
  auto printing = (*p)->Print(std::move(payload));
  auto printed = co_await std::move(printing);
  auto took = std::chrono::steady_clock::now() - started;
  recordLocal(key, jobName, bytes, printed ? std::nullopt : std::optional<Error>(printed.error()));
  printer::Info opened = (*p)->Info();
  if (!printed) {
    deps.Logger->Printf("этикетка с ТСД не ушла на {}: {}", printer::Describe(opened), printed.error());
    co_return Fail(printed.error());
  }
  deps.Logger->Printf("этикетка с ТСД передана на порт: {}, {}, {} мс", printer::Describe(opened),
                      ByteCount(static_cast<int64_t>(bytes)),
                      std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  co_return std::chrono::duration_cast<Duration>(took);
}

// The caller checks first that a manager is set, as it is used here without a test. The firewall
// is asked about only while the station is on and has a port; otherwise "firewall" is false
// whatever rule exists.
json::Object ServerImpl::stationState() {
  auto manager = station();
  lan::Status st = manager->Status();
  json::Object o = lan::ToJSON(st);
  bool firewall = false;
  if (st.Enabled && st.Port != 0) {
    auto rule = deps.FirewallRule ? deps.FirewallRule() : platform::FirewallRuleExists();
    firewall = rule && *rule;  // a failed test counts as no rule
  }
  o["firewall"] = firewall;
  // Where the program cannot set the rule the page offers no button for it.
  o["firewallSupported"] = deps.AllowFirewall ? true : platform::FirewallSupported();
  return o;
}

// An empty body only asks for the state; a body with "enabled" switches the station first and then
// answers with the new state.
asio::awaitable<Answer> ServerImpl::stationLAN(Exchange& ex) {
  auto manager = station();
  if (!manager) co_return writeError(503, "станция на ТСД недоступна");
  // Must come before the test for an empty body: a body over the limit may not have been read at
  // all, and would then pass for a plain query.
  if (ex.bodyTooLarge) co_return writeError(400, "запрос не разобран");
  if (!ex.req.body().empty()) {
    std::optional<bool> enabled;
    auto v = json::Parse(ex.req.body());
    if (!v || !v->is_object() || !json::ObjectReader(*v).Field("enabled", enabled).Finish())
      co_return writeError(400, "запрос не разобран");
    // Left unset, the switch stays as it is.
    if (enabled) {
      if (auto r = manager->SetEnabled(*enabled); !r) co_return writeError(503, r.error().Text());
    }
  }
  co_return writeJSON(stationState());
}

// Asks for the rule, then waits until it can be seen, since a successful request alone is not
// taken as proof that the rule exists.
asio::awaitable<Answer> ServerImpl::stationFirewall(Exchange&) {
  auto manager = station();
  if (!manager) co_return writeError(503, "станция на ТСД недоступна");
  if (manager->Status().Port == 0) co_return writeError(409, "сначала включите станцию на ТСД");
  int first = manager->ConfiguredPort();
  if (first == 0) first = lan::kDefaultPort;
  // The range includes both ends: a first port of 9000 gives 9000 to 9019.
  int last = first + kStationPorts - 1;
  auto allowed = deps.AllowFirewall ? deps.AllowFirewall(first, last) : platform::AllowFirewall(first, last);
  if (!allowed) co_return writeError(502, allowed.error().Text());
  auto deadline = std::chrono::steady_clock::now() + kRuleWait;
  for (;;) {
    auto rule = deps.FirewallRule ? deps.FirewallRule() : platform::FirewallRuleExists();
    if (rule && *rule) break;
    // Checked after the test, so a rule that appeared during the last pause still counts.
    if (std::chrono::steady_clock::now() >= deadline)
      co_return writeError(502, "Windows не подтвердил правило брандмауэра. Нажмите «Разрешить в брандмауэре» ещё раз.");
    // Suspends the coroutine between tests instead of blocking the thread that runs it.
    asio::steady_timer timer(co_await asio::this_coro::executor, kRuleEvery);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return writeJSON(stationState());
}

void ServerImpl::addStationRoutes() {
  // The body holds one small switch, so 1024 bytes are enough; a longer one arrives as
  // bodyTooLarge and gets 400.
  routes_["/api/station-lan"] = protect([this](Exchange& ex) { return stationLAN(ex); }, 1024);
  routes_["/api/station-lan/firewall"] = {protect([this](Exchange& ex) { return stationFirewall(ex); })};
}

}  // namespace zm::ui
