// A shop's /24 in network namespaces: three label printers of different
// makers (a Zebra that answers SNMP, a TSC that answers its model query, a
// Godex known by its hardware address), an office printer that answers SNMP,
// a CAS and a Massa-K scale, a host that is only alive; and the program in a
// namespace of its own on that LAN. Optionally a proxy namespace that answers
// every TCP connection into the LAN, or a VPN that routes the LAN away.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/lan.hpp"
#include "support/process.hpp"
#include "support/program.hpp"
#include "support/snmp_agent.hpp"
#include "support/temp_dir.hpp"

namespace zm::testing {

struct ShopTools {
  std::filesystem::path program, printerSink, scaleSim;
};

struct ShopOptions {
  bool proxy = false;  // every TCP connection into the LAN lands on one listener
  bool vpn = false;    // the LAN's first half and the default route go into a tunnel
};

class ShopLan {
 public:
  // Why the shop cannot be built here, or "".
  static std::string Unavailable();

  ShopLan(ShopTools tools, ShopOptions options = {});
  ~ShopLan();

  // A printer sink at host of the LAN with its own arguments (--tsc …).
  void AddPrinter(int host, const std::string& mac, std::vector<std::string> args = {});
  // A second adapter of the program's computer: eth1 with 192.168.50.1/30,
  // and at .2 a printer sink with args.
  void AddSmallNetwork(const std::string& mac, std::vector<std::string> args);
  // The prefix length of the program's own LAN address (24 at first).
  void SetOwnPrefix(int bits);

  struct Run {
    json::Value result;   // the finished run as /api/scan shows it
    long ms = 0;          // the program's own account of the run
    double cpu = 0;       // CPU seconds the program used during the run
    long rssBeforeKB = 0, peakKB = 0;
  };
  // Starts the program on first use, then one search of kind, to its end.
  Run Scan(const std::string& kind);
  // Files the printers on the LAN received as jobs.
  size_t Jobs() const;
  std::string ProgramLog();

  static constexpr const char* kSubnet = "10.77.0";
  static constexpr int kScannerHost = 100;

 private:
  std::string host(int h, const std::string& mac);
  void start(Process& p, const std::string& ready);
  void startPrinter(const std::string& ns, const std::string& address, const std::string& name,
                    std::vector<std::string> extra);
  void startProgram();
  json::Value scanCall(const std::string& method, const std::string& body);

  ShopTools tools_;
  TempDir dir_;
  Lan lan_{kSubnet};  // removed after every process below has ended
  std::string scanner_;
  std::map<int, std::string> hosts_;  // host number → its namespace
  std::vector<std::filesystem::path> jobDirs_;
  std::vector<std::unique_ptr<SnmpAgent>> agents_;
  std::vector<std::unique_ptr<Process>> devices_;
  std::unique_ptr<Program> program_;
  int scans_ = 0;
  std::optional<std::chrono::steady_clock::time_point> lastStart_;
};

}  // namespace zm::testing
