// One run: the networks, the sweep of each, the two interception checks, the
// workers that examine the live addresses, and the result as it grows.
#include <algorithm>
#include <set>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/ranges.h>

#include "core/random.hpp"
#include "core/spawn_on.hpp"
#include "discovery/identify.hpp"

namespace asio = boost::asio;

namespace zm::discovery {
namespace {

// This many workers start for each network however few targets there are; those that find the
// shared index used up return at once.
constexpr int kWorkers = 64;
constexpr auto kInterceptWait = std::chrono::milliseconds(400);

// Port 0 on either side matches any port, so the relation is not transitive: host:0 matches both
// host:9100 and host:1111, yet those two do not match each other. An entry listed with port 0
// therefore keeps out later finds on that host.
bool samePlace(const Device& a, const Device& b) {
  return a.Host == b.Host && (a.Port == b.Port || a.Port == 0 || b.Port == 0);
}

// A uniform index below n from the cryptographic source.
size_t randomIndex(size_t n) {
  // n must not be 0, because the last step divides by it. Eight bytes make the bias of the
  // remainder negligible for the size of a host list.
  std::string b = RandomBytes(8);
  uint64_t v = 0;
  // The unsigned type keeps a byte of 0x80 or more from being sign-extended over the bits gathered
  // so far.
  for (unsigned char c : b) v = v << 8 | c;
  return static_cast<size_t>(v % n);
}

json::Array strings(const std::vector<std::string>& list) {
  json::Array a;
  for (const auto& s : list) a.emplace_back(s);
  return a;
}

// Host, port and model are written in every case; the other fields appear only when set, so a
// reader must take a missing one as empty or false.
json::Object deviceJSON(const Device& d) {
  json::Object o{{"host", d.Host}, {"port", d.Port}, {"model", d.Model}};
  if (!d.Detail.empty()) o["detail"] = d.Detail;
  if (d.Label) o["label"] = true;
  if (!d.Driver.empty()) o["driver"] = d.Driver;
  if (!d.Language.empty()) o["language"] = d.Language;
  if (d.Known) o["known"] = true;
  if (d.Windows) o["windows"] = true;
  return o;
}

asio::awaitable<Result> runBody(ScannerPtr s, ScopePtr outer, Kind kind, std::vector<Known> known, UpdateFunc update) {
  const auto started = std::chrono::steady_clock::now();
  auto ex = co_await asio::this_coro::executor;
  auto ctx = outer->WithTimeout(ex, s->runLimit);
  auto run = std::make_shared<scanRun>(s, std::move(kind), std::move(known), std::move(update), ctx);
  auto listed = s->networks();
  // A failed read is logged and leaves this list empty, so both loops below do nothing and the
  // result names no networks.
  std::vector<scanNetwork> networks;
  if (listed) networks = std::move(*listed);
  else s->logf("поиск в сети: адаптеры не прочитаны: {}", listed.error());
  // Every network is entered before the first is scanned, so one that the time limit cuts off is
  // still listed.
  for (const auto& n : networks)
    run->change([&](Result& r) {
      r.Networks.push_back({n.name, prefixText(n.scan), n.whole ? prefixText(*n.whole) : ""});
    });
  // Networks are scanned one after another and share the single runLimit, so a slow one leaves
  // less time for those after it.
  for (const auto& n : networks) {
    auto searching = run->scanNetwork(n);
    co_await std::move(searching);
  }
  // Must be read before the Cancel below, which would make each run look incomplete.
  const bool complete = !ctx->IsCancelled();
  run->change([&](Result& r) { r.Complete = complete; });
  Result out = run->snapshot();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  s->logf("поиск в сети: готово за {} мс, сетей {}, устройств {}, адресов с открытым портом без ответа {}, проверено всё: {}",
          ms, out.Networks.size(), out.Devices.size(), out.Silent.size(), out.Complete);
  ctx->Cancel();  // frees the bound's timer
  co_return out;
}

}  // namespace

json::Value ToJSON(const Result& r) {
  json::Array networks, devices;
  for (const auto& n : r.Networks) {
    json::Object o{{"name", n.Name}, {"range", n.Range}};
    if (!n.Whole.empty()) o["whole"] = n.Whole;
    networks.push_back(std::move(o));
  }
  for (const auto& d : r.Devices) devices.push_back(deviceJSON(d));
  return json::Object{{"networks", std::move(networks)}, {"devices", std::move(devices)}, {"silent", strings(r.Silent)},
                      {"intercepted", r.Intercepted}, {"complete", r.Complete}};
}

asio::awaitable<Result> Scanner::Run(ScopePtr ctx, Kind kind, std::vector<Known> known, UpdateFunc update) const {
  // The tasks share this copy of the settings, so they do not depend on the caller's Scanner once
  // the run has begun.
  auto s = std::make_shared<const Scanner>(*this);
  // Every task of the run shares one strand: deadlines and cancellations
  // complete where the sockets live.
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  auto task = runBody(std::move(s), std::move(ctx), std::move(kind), std::move(known), std::move(update));
  co_return co_await SpawnOn(strand, std::move(task));
}

Result scanRun::snapshot() const {
  std::lock_guard lk(mu_);
  return result_;
}

// The first report of a place wins and later ones are dropped without an update.
void scanRun::report(Device d) {
  bool added = false;
  {
    std::lock_guard lk(mu_);
    auto& list = result_.Devices;
    if (std::none_of(list.begin(), list.end(), [&](const Device& x) { return samePlace(x, d); })) {
      list.push_back(std::move(d));
      added = true;
    }
  }
  // Runs after the lock is released, because snapshot takes mu_ itself. The copy may already hold
  // devices that other tasks added in the meantime.
  if (added && update) update(snapshot());
}

bool scanRun::isKnown(const std::string& addr, int port) const {
  return std::any_of(known.begin(), known.end(), [&](const Known& k) { return k.Host == addr && (k.Port == port || k.Port == 0); });
}

// Retries only when an attempt ends without a connection or a refusal. With the default
// connectWait of 2500 ms, two attempts on a silent address can take about 5 seconds. Returns null
// when nothing was opened or the scope has ended.
asio::awaitable<SocketPtr> scanRun::open(std::string addr, int port, int attempts) {
  for (int i = 0; i < attempts && !ctx->IsCancelled(); ++i) {
    auto connecting = connect(s, ctx, addr, port, s->connectWait);
    connected c = co_await std::move(connecting);
    if (c.conn) co_return c.conn;
    if (c.refused) break;  // refused is an answer: no second try
  }
  co_return nullptr;
}

asio::awaitable<bool> scanRun::isOpen(std::string addr, int port, int attempts) {
  auto opening = open(std::move(addr), port, attempts);
  SocketPtr conn = co_await std::move(opening);
  if (!conn) co_return false;
  boost::system::error_code ignored;
  conn->close(ignored);
  co_return true;
}

// Lists the known devices that lie inside this network without connecting to them. Entries whose
// host is a name and not an address are passed over.
void scanRun::reportKnown(const discovery::scanNetwork& n) {
  for (const auto& k : known) {
    boost::system::error_code ec;
    auto a = ip::make_address(k.Host, ec);
    if (ec) continue;
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = ip::make_address_v4(ip::v4_mapped, a.to_v6());
    if (!a.is_v4() || !contains(n.scan, a.to_v4())) continue;
    report({.Host = k.Host, .Port = k.Port, .Model = k.Name, .Known = !k.Windows, .Windows = k.Windows});
  }
}

// For scales the result is a side effect: the nudges lead to entries in the neighbour table, which
// scanNetwork reads later, and ids stays empty. For printers the SNMP answer goes into ids.
asio::awaitable<void> scanRun::sweepOne(ip::address_v4 a, std::shared_ptr<Identities> ids, std::shared_ptr<std::mutex> mu) {
  if (kind == KindScales) {
    auto ex = co_await asio::this_coro::executor;
    nudge(ex, a);
    auto pausing = SleepFor(ctx, s->sweepWait / 2);
    if (co_await std::move(pausing)) nudge(ex, a);
    co_return;
  }
  auto asking = askSNMP(s, ctx, a);
  auto id = co_await std::move(asking);
  if (!id) co_return;
  s->logf("поиск в сети: {} ответил по SNMP: {}, тип {}", a.to_string(), quote(id->description), quote(id->deviceType));
  // Taken after the last co_await, so the lock is not held across a suspension.
  std::lock_guard lk(*mu);
  ids->insert_or_assign(a, std::move(*id));
}

// Starts one task per host, sendPause apart: 254 hosts at 4 ms take about a second to send.
// Cancellation stops new tasks, but those already started are still awaited, so nothing writes to
// the map once it is returned and readers need no lock.
asio::awaitable<std::shared_ptr<const scanRun::Identities>> scanRun::sweep(std::vector<ip::address_v4> hosts) {
  auto ids = std::make_shared<Identities>();
  auto mu = std::make_shared<std::mutex>();
  auto ex = co_await asio::this_coro::executor;
  taskSet tasks;
  for (const auto& a : hosts) {
    if (ctx->IsCancelled()) break;
    tasks.Spawn(ex, sweepOne(a, ids, mu));
    // Questions go out spread over time, not as one burst.
    auto pausing = SleepFor(ctx, s->sendPause);
    co_await std::move(pausing);
  }
  co_await tasks.Wait();
  // Time for the last answers to land in the neighbour table.
  if (kind == KindScales) {
    auto pausing = SleepFor(ctx, s->sweepWait / 2);
    co_await std::move(pausing);
  }
  co_return ids;
}

// With the neighbour table read, probes go to hosts that are not targets: 254 hosts with 20 live
// leave 234 candidates. Without it the targets are all the hosts, and subtracting them would leave
// nothing to probe, so the whole list is used.
asio::awaitable<bool> scanRun::intercepted(std::vector<ip::address_v4> hosts, std::vector<ip::address_v4> targets,
                                           bool tableRead) {
  std::vector<ip::address_v4> candidates;
  if (tableRead) {
    std::set<ip::address_v4> alive(targets.begin(), targets.end());
    for (const auto& a : hosts)
      if (!alive.contains(a)) candidates.push_back(a);
  } else {
    candidates = std::move(hosts);
  }
  // Also keeps randomIndex from being called with 0.
  if (candidates.empty()) co_return false;
  const int port = kind == KindScales ? s->CASPort : s->PrinterPort;
  // A host that showed no sign of life accepting twice is something else
  // answering for every address.
  for (int i = 0; i < 2; ++i) {
    auto connecting = connect(s, ctx, candidates[randomIndex(candidates.size())].to_string(), port, kInterceptWait);
    connected c = co_await std::move(connecting);
    // One failed connect settles it; both random picks, which may fall on the same address, have
    // to accept.
    if (!c.conn) co_return false;
    boost::system::error_code ignored;
    c.conn->close(ignored);
  }
  co_return true;
}

asio::awaitable<void> scanRun::worker(std::shared_ptr<std::vector<ip::address_v4>> targets, std::shared_ptr<size_t> next,
                                      std::shared_ptr<const Identities> ids, int attempts) {
  for (;;) {
    ip::address_v4 a;
    {
      // Claims one index under the lock and releases it before any waiting, so no target is
      // examined twice.
      std::lock_guard lk(mu_);
      if (*next >= targets->size()) co_return;
      a = (*targets)[(*next)++];
    }
    if (ctx->IsCancelled()) continue;  // taken after the end: skipped
    if (kind == KindScales) {
      auto checking = checkScales(a, attempts);
      co_await std::move(checking);
    } else {
      auto checking = checkPrinter(a, ids, attempts);
      co_await std::move(checking);
    }
  }
}

// The type is written with its namespace because inside the class the bare name means this method.
asio::awaitable<void> scanRun::scanNetwork(discovery::scanNetwork n) {
  const auto hosts = hostsOf(n);
  if (hosts.empty()) co_return;
  const std::string range = prefixText(n.scan);
  std::vector<int> ports = kind == KindScales ? std::vector<int>{s->CASPort, s->MertechPort, s->POS2Port, s->MassaKPort}
                                              : std::vector<int>{s->SNMPPort, s->PrinterPort};
  s->logf("поиск в сети: {}, адресов {}, порты [{}]", range, hosts.size(), fmt::join(ports, " "));

  if (auto via = s->route(hosts.front()); via && *via != ip::address(n.self)) {
    s->logf("поиск в сети: {}, маршрут идёт через {}, а адрес адаптера {}", range, via->to_string(), n.self.to_string());
    change([](Result& r) { r.Intercepted = true; });
    co_return;
  }

  auto sweeping = sweep(hosts);
  auto ids = co_await std::move(sweeping);

  // Read after the sweep, since it is the sweep's traffic that fills the table.
  auto table = s->neighbors(n.scan);
  const bool tableRead = table.has_value();
  std::vector<ip::address_v4> live;
  if (tableRead) {
    // Rows outside the host list and repeated addresses are left out; hosts that answered SNMP but
    // have no row are then added.
    std::set<ip::address_v4> inHosts(hosts.begin(), hosts.end()), seen;
    for (const auto& row : *table)
      if (inHosts.contains(row.addr) && seen.insert(row.addr).second) live.push_back(row.addr);
    for (const auto& [a, id] : *ids)
      if (seen.insert(a).second) live.push_back(a);
  }
  s->logf("поиск в сети: {}, таблица соседей прочитана: {}, живых адресов {}, ответов SNMP {}", range, tableRead,
          live.size(), ids->size());
  auto targets = std::make_shared<std::vector<ip::address_v4>>(tableRead ? live : hosts);

  // Comes before anything is reported, so an intercepted network contributes no devices, not even
  // known ones.
  auto checking = intercepted(hosts, *targets, tableRead);
  if (co_await std::move(checking)) {
    s->logf("поиск в сети: {}, проверочный адрес принял подключение, находки скрыты", range);
    change([](Result& r) { r.Intercepted = true; });
    co_return;
  }

  // Must precede the workers: report keeps the first entry for a place, so the known name is the
  // one that stays.
  reportKnown(n);
  const int attempts = tableRead ? 2 : 1;  // live targets earn a second try
  auto next = std::make_shared<size_t>(0);
  auto ex = co_await asio::this_coro::executor;
  taskSet workers;
  for (int i = 0; i < kWorkers; ++i) workers.Spawn(ex, worker(targets, next, ids, attempts));
  co_await workers.Wait();
}

}  // namespace zm::discovery
