// A search of the local networks for label printers or network scales: a
// cheap sweep of every address, then connects to the device ports of the
// live ones by 64 workers, each open address identified. Guards against a
// route that leads away from the adapter and against a proxy that accepts
// connections on every address: both hide that network's findings.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/json.hpp"
#include "core/logger.hpp"
#include "core/scope.hpp"
#include "core/time.hpp"
#include "discovery/networks.hpp"

namespace zm::discovery {

// What to search: "printers" or "scales".
using Kind = std::string;
inline const Kind KindPrinters = "printers";
inline const Kind KindScales = "scales";

// A device the program already knows; Port 0 stands for any port.
struct Known {
  std::string Host;
  int Port = 0;
  std::string Name;
  bool Windows = false;  // a system print queue prints to it
  bool operator==(const Known&) const = default;
};

struct Network {
  std::string Name, Range, Whole;
  bool operator==(const Network&) const = default;
};

struct Device {
  std::string Host;
  int Port = 0;
  std::string Model, Detail;
  bool Label = false;
  std::string Driver, Language;
  bool Known = false, Windows = false;
  bool operator==(const Device&) const = default;
};

struct Result {
  std::vector<Network> Networks;
  std::vector<Device> Devices;
  std::vector<std::string> Silent;  // the printing port open, nothing identified
  bool Intercepted = false;
  bool Complete = false;
};

// Lists are written as [] when empty.
json::Value ToJSON(const Result& r);

using NetworksFunc = std::function<zm::Result<std::vector<scanNetwork>>()>;
using NeighborsFunc = std::function<std::optional<std::vector<neighbor>>(ip::network_v4)>;
using RouteFunc = std::function<zm::Result<ip::address>(ip::address)>;
using DialFunc = std::function<boost::asio::awaitable<zm::Result<boost::asio::ip::tcp::socket>>(
    ScopePtr, std::string host, int port, Duration limit)>;
// Receives a full copy of the result after every change.
using UpdateFunc = std::function<void(Result)>;

// A TCP connect within limit that ends with the scope.
boost::asio::awaitable<zm::Result<boost::asio::ip::tcp::socket>> dialTCP(ScopePtr ctx, std::string host, int port,
                                                                         Duration limit);

struct Scanner {
  LoggerPtr Logger;
  int PrinterPort = 9100;
  int SNMPPort = 161;
  int CASPort = 20304;
  int MertechPort = 1111;
  int POS2Port = 1112;
  int MassaKPort = 5001;
  NetworksFunc networks = systemNetworks;
  NeighborsFunc neighbors = discovery::neighbors;
  RouteFunc route = routeSource;
  DialFunc dial = dialTCP;
  Duration sendPause = std::chrono::milliseconds(4);
  Duration sweepWait = std::chrono::seconds(3);  // SNMP answers; half of it between nudges and resends
  Duration connectWait = std::chrono::milliseconds(2500);
  Duration answerWait = std::chrono::milliseconds(2500);
  // The bound of one run.
  Duration runLimit = std::chrono::seconds(25);

  // Searches until done, runLimit or ctx ends; update may be called from
  // several tasks at once, never under the run's lock.
  boost::asio::awaitable<Result> Run(ScopePtr ctx, Kind kind, std::vector<Known> known, UpdateFunc update) const;
  // The model a printer at host:port names, by SNMP or by its maker's query.
  boost::asio::awaitable<std::optional<std::string>> ModelAt(ScopePtr ctx, std::string host, int port) const;

  template <class... A>
  void logf(fmt::format_string<A...> f, A&&... args) const {
    if (Logger) Logger->Printf(f, std::forward<A>(args)...);
  }
};

}  // namespace zm::discovery
