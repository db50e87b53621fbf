// Inside the scan: telling what answers at an address, and the network
// steps the run and the one-host model query share.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/waiters.hpp"
#include "discovery/scanner.hpp"
#include "discovery/snmp.hpp"

namespace zm::discovery {

using boost::asio::ip::tcp;
using SocketPtr = std::shared_ptr<tcp::socket>;
using ScannerPtr = std::shared_ptr<const Scanner>;

// What an SNMP identity says.
bool isPrinter(const snmpIdentity& id);
std::string model(const snmpIdentity& id);

// A maker of label printers known by the first half of its hardware address.
using ParseFunc = std::optional<std::string> (*)(std::string_view reply);
struct labelVendor {
  std::string name, language;
  std::string query;        // empty: the maker's printers are not asked
  ParseFunc parse = nullptr;
};
std::optional<labelVendor> vendorByMAC(std::span<const uint8_t> mac);
// The query and parser for a printer of vendor v, or of no known maker.
labelVendor queryFor(const std::optional<labelVendor>& v);

std::optional<std::string> parseModelReply(std::string_view reply);
std::optional<std::string> parseZebraReply(std::string_view reply);
std::string modelName(const std::string& m, const std::optional<labelVendor>& v);
Device modelDevice(const std::string& addr, int port, const std::string& m, const std::optional<labelVendor>& v);

// Text in double quotes with escapes, for log lines.
std::string quote(std::string_view bytes);

// Network steps; each ends with ctx.
boost::asio::awaitable<std::optional<snmpIdentity>> askSNMP(ScannerPtr s, ScopePtr ctx, ip::address addr);
void nudge(const boost::asio::any_io_executor& ex, const ip::address_v4& addr);
std::optional<labelVendor> vendorAt(const Scanner& s, const ip::address& addr);
struct connected {
  SocketPtr conn;        // null on failure
  bool refused = false;  // the host actively refused
};
boost::asio::awaitable<connected> connect(ScannerPtr s, ScopePtr ctx, std::string host, int port, Duration limit);
boost::asio::awaitable<std::optional<std::string>> askModel(ScannerPtr s, ScopePtr ctx, SocketPtr conn,
                                                            std::string addr, labelVendor q);

// Tasks started one by one and awaited together; an exception that escaped
// one is rethrown once all have ended.
class taskSet {
 public:
  void Spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task);
  // Call once, after the last Spawn.
  boost::asio::awaitable<void> Wait();

 private:
  struct State {
    std::mutex mu;
    size_t running = 0;
    bool closed = false;
    std::exception_ptr failure;
    std::shared_ptr<Waiters> done = std::make_shared<Waiters>();
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

// One run: the result being built and the steps that build it.
class scanRun {
 public:
  scanRun(ScannerPtr s, Kind kind, std::vector<Known> known, UpdateFunc update, ScopePtr ctx)
      : s(std::move(s)), kind(std::move(kind)), known(std::move(known)), update(std::move(update)), ctx(std::move(ctx)) {}

  const ScannerPtr s;
  const Kind kind;
  const std::vector<Known> known;
  const UpdateFunc update;
  const ScopePtr ctx;  // ends with the run's bound

  // Applies m under the lock, then publishes a copy.
  template <class M>
  void change(M m) {
    {
      std::lock_guard lk(mu_);
      m(result_);
    }
    if (update) update(snapshot());
  }
  Result snapshot() const;
  // Adds d unless that host is listed on the same port (or either port is 0).
  void report(Device d);
  bool isKnown(const std::string& addr, int port) const;

  using Identities = std::map<ip::address_v4, snmpIdentity>;
  boost::asio::awaitable<void> scanNetwork(discovery::scanNetwork n);
  boost::asio::awaitable<void> checkPrinter(ip::address_v4 a, std::shared_ptr<const Identities> ids, int attempts);
  boost::asio::awaitable<void> checkScales(ip::address_v4 a, int attempts);
  boost::asio::awaitable<SocketPtr> open(std::string addr, int port, int attempts);
  boost::asio::awaitable<bool> isOpen(std::string addr, int port, int attempts);

 private:
  boost::asio::awaitable<std::shared_ptr<const Identities>> sweep(std::vector<ip::address_v4> hosts);
  boost::asio::awaitable<void> sweepOne(ip::address_v4 a, std::shared_ptr<Identities> ids, std::shared_ptr<std::mutex> mu);
  boost::asio::awaitable<bool> intercepted(std::vector<ip::address_v4> hosts, std::vector<ip::address_v4> targets,
                                           bool tableRead);
  boost::asio::awaitable<void> worker(std::shared_ptr<std::vector<ip::address_v4>> targets, std::shared_ptr<size_t> next,
                                      std::shared_ptr<const Identities> ids, int attempts);
  void reportKnown(const discovery::scanNetwork& n);

  mutable std::mutex mu_;
  Result result_;
};

}  // namespace zm::discovery
