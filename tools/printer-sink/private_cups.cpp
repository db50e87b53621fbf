/*
 * Runs a separate cupsd for tests and drives it with the CUPS command-line tools. Start lays out
 * the folders, writes both configuration files, launches the scheduler and returns once its port
 * accepts a connection. The queue methods then go through run(), which points each tool at that
 * port, so they need a scheduler that Start has brought up. The object owns the process and stops
 * it on destruction, but leaves the folder and its logs in place.
 */
#include "printer-sink/private_cups.hpp"

#include <signal.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "support/process.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace zm::tools {
namespace {

const fs::path kSbin = "/usr/sbin";
const fs::path kSetpriv = "/usr/bin/setpriv";

// Binding to port 0 makes the system choose a free port. It is released on return, so another
// program can take it before cupsd does; Start retries for that reason.
int freePort() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// A completed connection is the sign of readiness; nothing is sent.
bool answers(int port) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
  return !ec;
}

// The temporary stream closes at the end of the statement, so the text is on file before cupsd is
// launched to read it.
void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// A file that cannot be opened gives an empty string, so ErrorLog works even before cupsd has
// logged anything.
std::string read(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Anyone may do anything: the scheduler listens on loopback only and lives
// for one test.
std::string cupsdConf(int port) {
  return fmt::format(
      "Listen 127.0.0.1:{}\n"
      "LogLevel warn\n"
      "Browsing No\n"
      "WebInterface No\n"
      "DefaultAuthType None\n"
      "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
      "<Policy default>\n"
      "  JobPrivateAccess all\n  JobPrivateValues none\n"
      "  SubscriptionPrivateAccess all\n  SubscriptionPrivateValues none\n"
      "  <Limit All>\n    Order deny,allow\n  </Limit>\n"
      "</Policy>\n",
      port);
}

// What the scheduler writes stays under d; only its programs and shared data come from the
// system's CUPS folders.
std::string filesConf(const fs::path& d) {
  return fmt::format(
      "ServerRoot {0}/conf\n"
      "StateDir {0}/state\n"
      "CacheDir {0}/cache\n"
      "RequestRoot {0}/spool\n"
      "TempDir {0}/spool/tmp\n"
      "AccessLog {0}/log/access_log\n"
      "ErrorLog {0}/log/error_log\n"
      "PageLog {0}/log/page_log\n"
      "Printcap {0}/printcap\n"
      "ServerBin /usr/lib/cups\n"
      "DataDir /usr/share/cups\n"
      "FatalErrors none\n",
      d.string());
}

}  // namespace

Result<std::unique_ptr<PrivateCups>> PrivateCups::Start(const fs::path& dir) {
  const fs::path cupsd = kSbin / "cupsd";
  if (!fs::exists(cupsd)) return Fail(fmt::format("{} не найден: нужен пакет cups-daemon", cupsd.string()));
  std::unique_ptr<PrivateCups> c(new PrivateCups());
  c->dir_ = dir;
  for (const char* sub : {"conf", "state", "cache", "spool", "spool/tmp", "log"}) fs::create_directories(dir / sub);
  // Backends run as the scheduler's unprivileged user and must reach the
  // spool, also through a private temporary folder around it.
  for (const fs::path& p : {dir, dir.parent_path()})
    fs::permissions(p, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  write(dir / "conf/cups-files.conf", filesConf(dir));
  // A port another program took first is simply tried again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    c->port_ = freePort();
    write(dir / "conf/cupsd.conf", cupsdConf(c->port_));
    std::vector<std::string> args{"-f", "-c", (dir / "conf/cupsd.conf").string(), "-s",
                                  (dir / "conf/cups-files.conf").string()};
    fs::path program = cupsd;
    // Ends with us even when a test is killed, rather than linger on its port.
    if (fs::exists(kSetpriv)) {
      // setpriv takes its own options first and then the command to run: --pdeathsig TERM
      // /usr/sbin/cupsd -f -c and so on. The -f keeps cupsd in the foreground, so the process held
      // here is the scheduler itself.
      args.insert(args.begin(), {"--pdeathsig", "TERM", cupsd.string()});
      program = kSetpriv;
    }
    c->cupsd_ = std::make_unique<testing::Process>(
        program, args, std::map<std::string, std::string>{{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"LANG", "C"}});
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (answers(c->port_)) return c;
      if (c->cupsd_->Wait(50ms)) break;  // it ended: try another port
    }
    c->cupsd_.reset();
  }
  return Fail(fmt::format("cupsd не запустился:\n{}", c->ErrorLog()));
}

PrivateCups::~PrivateCups() {
  // Empty when Start failed before launching or after its last attempt.
  if (!cupsd_) return;
  cupsd_->Signal(SIGTERM);
  cupsd_->Wait(5s);
}

std::string PrivateCups::Server() const { return fmt::format("127.0.0.1:{}", port_); }

Result<void> PrivateCups::run(const std::string& program, std::vector<std::string> args) {
  // The server option goes before the tool's own arguments, so the command reaches this scheduler
  // and not the machine's.
  args.insert(args.begin(), {"-h", Server()});
  testing::Process p(kSbin / program, args, {{"LANG", "C"}});
  auto status = p.Wait(20s);
  // An empty status means the 20 seconds ran out; it does not equal 0, so it is reported as a
  // timeout.
  if (status == 0) return Ok();
  return Fail(fmt::format("{} завершился с {}: {}", program, status ? std::to_string(*status) : "тайм-аутом", p.Stderr()));
}

Result<void> PrivateCups::AddRawQueue(const std::string& name, const std::string& deviceURI) {
  // The place of -E matters to lpadmin: after -p it enables the queue and accepts jobs, before it
  // would ask for encryption.
  return run("lpadmin", {"-p", name, "-E", "-v", deviceURI, "-m", "raw"});
}

Result<void> PrivateCups::SetOption(const std::string& name, const std::string& option) {
  return run("lpadmin", {"-p", name, "-o", option});
}

Result<void> PrivateCups::Disable(const std::string& name) { return run("cupsdisable", {name}); }
Result<void> PrivateCups::Enable(const std::string& name) { return run("cupsenable", {name}); }

std::string PrivateCups::ErrorLog() const { return read(dir_ / "log/error_log"); }

}  // namespace zm::tools
