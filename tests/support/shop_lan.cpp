/*
 * Builds a network of simulated devices in namespaces and runs the program in the scanner's
 * namespace. The constructor lays out hosts, routes and device processes, and waits for each
 * device to report that it is up. The program starts with the first Scan, which sends the start
 * request to /api/scan, polls it until the search ends and reads CPU and memory figures around the
 * run. That one program serves later scans too, so its log grows and scans_ tells which line
 * belongs to which run.
 */
#include "support/shop_lan.hpp"

#include <regex>
#include <stdexcept>
#include <thread>

#include "support/http_client.hpp"

namespace zm::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Returns the number captured by match nth, counting from 0, or -1 when the text has fewer
// matches. With two matches, nth 1 gives the second one's number.
long countOf(const std::string& text, const std::regex& re, size_t nth) {
  size_t seen = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    if (seen++ == nth) return std::stol((*it)[1]);
  return -1;
}

}  // namespace

std::string ShopLan::Unavailable() {
  if (auto why = Lan::Unavailable(); !why.empty()) return why;
  if (!SnmpAgent::Installed()) return "snmpd is not installed (scripts/setup.sh installs it)";
  if (!fs::exists("/usr/sbin/nft")) return "nft is not installed (scripts/setup.sh installs it)";
  return "";
}

ShopLan::ShopLan(ShopTools tools, ShopOptions options) : tools_(std::move(tools)) {
  scanner_ = lan_.AddHost(kScannerHost);
  // The default route leaves through the LAN's gateway, as in a shop.
  Lan::Ip({"-n", scanner_, "route", "add", "default", "via", lan_.Address(1)});

  AddPrinter(11, "00:07:4d:00:00:11", {"--zebra", "ZD421"});
  // The agent shares the namespace and address of the printer sink, so AddPrinter must come first:
  // it fills hosts_, and at() throws for an unknown host.
  agents_.push_back(std::make_unique<SnmpAgent>(lan_.Address(11), 161,
                                                SnmpValues{"Zebra Technologies ZTC ZD421-203dpi ZPL", "1.3.6.1.4.1.10642.1.1",
                                                           kPrinterType, "Zebra ZD421-203dpi ZPL Version V84.20.18Z"},
                                                Lan::Launcher(hosts_.at(11))));
  AddPrinter(12, "00:1b:82:00:00:12", {"--tsc", "ALPHA-3R"});
  AddPrinter(13, "00:1d:9a:00:00:13");
  AddPrinter(14, "02:00:00:00:00:14");
  agents_.push_back(std::make_unique<SnmpAgent>(lan_.Address(14), 161,
                                                SnmpValues{"HP LaserJet Pro M404dn", "1.3.6.1.4.1.11.2.3.9.1", kPrinterType, ""},
                                                Lan::Launcher(hosts_.at(14))));
  for (auto [h, protocol, port] : {std::tuple{21, "cas-cl5000", 20304}, std::tuple{22, "massa-k-1c", 5001}}) {
    // The decimal digits of h stand as the last hexadecimal byte, so host 21 gets
    // 02:00:00:00:00:21. This needs a two-digit h.
    auto ns = host(h, "02:00:00:00:00:" + std::to_string(h));
    auto launcher = Lan::Launcher(ns);
    std::vector<std::string> args(launcher.begin() + 1, launcher.end());
    args.insert(args.end(), {tools_.scaleSim.string(), "--protocol", protocol, "--tcp", lan_.Address(h) + ":" + std::to_string(port)});
    // devices_ owns the process before start waits for it. The reference stays good when the
    // vector grows, because only the pointers move.
    start(*devices_.emplace_back(std::make_unique<Process>(launcher.front(), args, std::map<std::string, std::string>{})),
          "tcp ");
  }
  host(30, "02:00:00:00:00:30");  // alive, and nothing more

  if (options.proxy) {
    auto proxy = lan_.AddNamespace("proxy");
    // Named as the system names virtual links: not a network to search.
    Lan::Connect(scanner_, "vethpx", "10.99.0.1/30", proxy, "px0", "10.99.0.2/30");
    // Connections keep the LAN address they were made from.
    Lan::Ip({"-n", proxy, "route", "add", "default", "via", "10.99.0.1"});
    // Rewrites TCP connections the scanner itself makes into the LAN; other protocols still reach
    // the real hosts. The address range repeats kSubnet, so the two must change together.
    Lan::Nft(scanner_,
             "table ip shopproxy {\n chain out {\n  type nat hook output priority -100; policy accept;\n"
             "  ip daddr 10.77.0.0/24 meta l4proto tcp dnat to 10.99.0.2\n }\n}\n");
    // Sends whatever port was asked for to 9100, so the single sink below answers for every
    // address and port of the LAN.
    Lan::Nft(proxy,
             "table ip shopproxy {\n chain pre {\n  type nat hook prerouting priority -100; policy accept;\n"
             "  meta l4proto tcp redirect to :9100\n }\n}\n");
    startPrinter(proxy, "10.99.0.2", "proxy", {});
  }
  if (options.vpn) {
    auto far = lan_.AddNamespace("vpn");
    Lan::Connect(scanner_, "tun0", "10.99.1.1/32", far, "t0", "10.99.1.2/32");
    // The longer prefix wins over the LAN's own /24: addresses .0 to .127, with all the devices
    // above, go into the tunnel, while .128 to .255 stay on eth0.
    Lan::Ip({"-n", scanner_, "route", "add", "10.77.0.0/25", "dev", "tun0"});
    Lan::Ip({"-n", scanner_, "route", "replace", "default", "dev", "tun0"});
  }
}

// The program goes first, so that it doesn't see devices vanish. The namespaces and job folders go
// after this body, when the members are destroyed.
ShopLan::~ShopLan() {
  program_.reset();
  devices_.clear();
  agents_.clear();
}

// A number already in use gives back its namespace, and mac is then ignored.
std::string ShopLan::host(int h, const std::string& mac) {
  auto it = hosts_.find(h);
  if (it != hosts_.end()) return it->second;
  return hosts_[h] = lan_.AddHost(h, mac);
}

void ShopLan::start(Process& p, const std::string& ready) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (p.Stdout().find(ready) == std::string::npos) {
    // Wait(0ms) doesn't block: it tells whether the process has already ended, so a tool that
    // fails at once is reported without sitting out the 10 s.
    if (std::chrono::steady_clock::now() > deadline || p.Wait(0ms))
      throw std::runtime_error("a device did not start:\n" + p.Stdout() + p.Stderr());
    std::this_thread::sleep_for(10ms);
  }
}

void ShopLan::startPrinter(const std::string& ns, const std::string& address, const std::string& name,
                           std::vector<std::string> extra) {
  auto launcher = Lan::Launcher(ns);
  std::vector<std::string> args(launcher.begin() + 1, launcher.end());
  args.insert(args.end(), {tools_.printerSink.string(), "--host", address, "--port", "9100", "--dir",
                           (dir_ / ("jobs-" + name)).string()});
  args.insert(args.end(), extra.begin(), extra.end());
  start(*devices_.emplace_back(std::make_unique<Process>(launcher.front(), args, std::map<std::string, std::string>{})),
        "принтер слушает");
  // Jobs counts these folders, so a name used twice would have its files counted twice.
  jobDirs_.push_back(dir_ / ("jobs-" + name));
}

void ShopLan::AddPrinter(int h, const std::string& mac, std::vector<std::string> args) {
  startPrinter(host(h, mac), lan_.Address(h), std::to_string(h), std::move(args));
}

void ShopLan::AddSmallNetwork(const std::string& mac, std::vector<std::string> args) {
  auto ns = lan_.AddNamespace("small");
  Lan::Connect(scanner_, "eth1", "192.168.50.1/30", ns, "eth0", "192.168.50.2/30", mac);
  startPrinter(ns, "192.168.50.2", "small", std::move(args));
}

// Removing an interface's last IPv4 address drops its routes too, so the default route is set
// again. The gateway .1 must lie in the new prefix together with .100: 25 bits span .0 to .127 and
// keep it, 26 bits span .64 to .127 and don't.
void ShopLan::SetOwnPrefix(int bits) {
  std::string own = lan_.Address(kScannerHost);
  Lan::Ip({"-n", scanner_, "addr", "del", own + "/24", "dev", "eth0"});
  Lan::Ip({"-n", scanner_, "addr", "add", own + "/" + std::to_string(bits), "dev", "eth0"});
  Lan::Ip({"-n", scanner_, "route", "replace", "default", "via", lan_.Address(1)});
}

void ShopLan::startProgram() {
  if (program_) return;
  program_ = std::make_unique<Program>(tools_.program, json::Object{}, nullptr, std::map<std::string, std::string>{},
                                       Lan::Launcher(scanner_));
}

json::Value ShopLan::scanCall(const std::string& method, const std::string& body) {
  InNamespace in(scanner_);
  std::string own = "127.0.0.1:" + std::to_string(program_->Port());
  HttpCall call{method, "/api/scan", {{"Host", own}, {"Cookie", "tmp_token=" + program_->Token()}}, body};
  if (method == "POST") call.headers.push_back({"Origin", "http://" + own});
  auto reply = Http(program_->Port(), call);
  if (reply.status != 200) throw std::runtime_error("/api/scan answered " + std::to_string(reply.status) + ": " + reply.body);
  auto v = json::Parse(reply.body);
  if (!v) throw std::runtime_error("/api/scan answered no JSON: " + reply.body);
  return *v;
}

ShopLan::Run ShopLan::Scan(const std::string& kind) {
  startProgram();
  // A new search starts no sooner than 10 s after the last one.
  if (lastStart_) std::this_thread::sleep_until(*lastStart_ + 10s + 100ms);
  const int pid = program_->Proc().Pid();
  WriteAll(fs::path("/proc") / std::to_string(pid) / "clear_refs", "5");  // the peak starts from now
  Run run;
  run.rssBeforeKB = StatusKB(pid, "VmRSS");
  double cpu = CpuSeconds(pid);
  lastStart_ = std::chrono::steady_clock::now();
  // kind is pasted into the JSON as it is, so it must hold no quotes or backslashes.
  scanCall("POST", R"({"action":"start","kind":")" + kind + R"("})");
  auto deadline = std::chrono::steady_clock::now() + 60s;
  json::Value view;
  do {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the search did not end");
    std::this_thread::sleep_for(50ms);
    view = scanCall("GET", "");
  } while (view.at("running").as_bool());
  // Includes the CPU time spent on answering the polls above.
  run.cpu = CpuSeconds(pid) - cpu;
  run.peakKB = StatusKB(pid, "VmHWM");
  run.result = view.at("result");
  static const std::regex done("поиск в сети: готово за (\\d+) мс");
  // The first run reads match 0, the second match 1. ms becomes -1 when the log has no such line
  // yet.
  run.ms = countOf(ProgramLog(), done, static_cast<size_t>(scans_++));
  return run;
}

size_t ShopLan::Jobs() const {
  size_t n = 0;
  for (const auto& d : jobDirs_) {
    // With an error code a folder that can't be opened counts as empty instead of throwing.
    std::error_code ec;
    for (auto it = fs::directory_iterator(d, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
  }
  return n;
}

std::string ShopLan::ProgramLog() { return program_ ? program_->Proc().Stderr() : ""; }

}  // namespace zm::testing
