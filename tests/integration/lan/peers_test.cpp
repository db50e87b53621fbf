// Terminals are other machines: the program and its cabinet run in one
// network namespace, the terminal in another, joined by a veth link with
// private and link-local addresses. Needs root and iproute2; skips otherwise.
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "lan/cert.hpp"
#include "support/http_client.hpp"
#include "support/program.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace zm {
namespace {

using namespace std::chrono_literals;
using testing::Process;

// Child processes do the work here, started through "ip netns exec", and the test judges them by
// exit status, output text and the files the printer sink leaves. The namespaces come first
// because each command line names one of them, then the sink, the settings, the cabinet simulator
// and the program. The terminal simulator runs last, several times over, because it needs the
// fingerprint of a certificate that the program makes at start.
constexpr char kDevice[] = "dev-ns";
constexpr char kSecret[] = "ns-secret-0123456789";

// Gives back the raw std::system status, so callers compare it with zero and read nothing more
// into it. Output is discarded, which lets cleanup of something absent stay quiet.
int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Two namespaces and the link between them, removed whatever happens.
class Namespaces {
 public:
  // Failure is reported through fields, not by throwing: the constructor returns early with why
  // set and ready still false, and the test turns that into a skip. Because construction completes
  // even then, the destructor still runs and clears a half-built setup.
  Namespaces() {
    // The remainder keeps the tag to five digits at most, since Linux limits interface names to 15
    // characters. Process 1234567 gives tag 34567 and interface zsa34567, eight characters long.
    std::string tag = std::to_string(::getpid() % 100000);
    station = "zmst-a-" + tag;
    terminal = "zmst-b-" + tag;
    if (::geteuid() != 0) {
      why = "нужны права root для сетевых пространств";
      return;
    }
    if (sh("ip -V") != 0) {
      why = "нет программы ip (iproute2)";
      return;
    }
    std::string a = "zsa" + tag, b = "zsb" + tag;
    // Order matters: both namespaces must exist before the veth pair, whose ends are created
    // directly inside them. Loopback starts down in a new namespace, and the station side needs it
    // because the printer is reached at 127.0.0.1.
    const std::vector<std::string> steps = {
        "ip netns add " + station,
        "ip netns add " + terminal,
        "ip link add " + a + " netns " + station + " type veth peer name " + b + " netns " + terminal,
        "ip -n " + station + " link set lo up",
        "ip -n " + terminal + " link set lo up",
        "ip -n " + station + " addr add 10.231.0.1/24 dev " + a,
        "ip -n " + station + " addr add 169.254.77.1/16 dev " + a,
        "ip -n " + terminal + " addr add 10.231.0.2/24 dev " + b,
        "ip -n " + terminal + " addr add 169.254.77.2/16 dev " + b,
        "ip -n " + station + " link set " + a + " up",
        "ip -n " + terminal + " link set " + b + " up",
    };
    for (const auto& s : steps) {
      if (sh(s) != 0) {
        why = "сетевые пространства не создаются: " + s;
        return;
      }
    }
    ready = true;
  }
  // Runs after a failed or skipped setup too, where deleting a missing namespace fails silently.
  // In the test the object is declared before the processes, so it is destroyed after them and no
  // child still occupies a namespace being removed.
  ~Namespaces() {
    sh("ip netns del " + station);
    sh("ip netns del " + terminal);
  }
  // Builds the arguments for ip without the program itself. An empty cmd leaves just the "netns
  // exec" prefix, which the test uses as a launcher.
  std::vector<std::string> in(const std::string& ns, const std::vector<std::string>& cmd) const {
    std::vector<std::string> args = {"netns", "exec", ns};
    args.insert(args.end(), cmd.begin(), cmd.end());
    return args;
  }

  // why is meaningful while ready is false; ready turns true after the last setup step has
  // succeeded.
  std::string station, terminal, why;
  bool ready = false;
};

// Searches both streams, since the simulators and the program do not all report on the same one.
// It does not watch for the process ending, so a child that died early costs the full limit before
// false comes back.
bool waitFor(Process& p, const std::string& text, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (p.Stdout().find(text) != std::string::npos || p.Stderr().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(StationPeers, PrivatePeerPrintsLinkLocalPeerIsRefused) {
  Namespaces ns;
  if (!ns.ready) GTEST_SKIP() << ns.why;
  testing::TempDir home, jobs;
  auto env = testing::ProgramEnv(home.Path());
  // A bare PATH is enough for the helpers, and "ip netns exec" needs it to find python3. The
  // program gets a separate environment built around the temporary home.
  std::map<std::string, std::string> plainEnv = {{"PATH", "/usr/sbin:/usr/bin:/bin"}};

  // In the station's namespace: a label printer and the program.
  Process sink("/usr/sbin/ip", ns.in(ns.station, {PRINTER_SINK, "--port", "9100", "--dir", jobs.Path().string()}), plainEnv);
  auto settings = testing::SettingsFolder(home.Path());
  std::filesystem::create_directories(settings);
  json::Object printer{{"key", "tcp:127.0.0.1:9100"}, {"name", "Склад"}, {"host", "127.0.0.1"}, {"port", 9100}};
  json::Object cfg{{"server", "http://10.231.0.1:8080"}, {"deviceId", kDevice}, {"secretToken", kSecret},
                   {"companyId", 7701},             {"companyName", "ООО «Ромашка»"}, {"uiPort", 47100},
                   {"stationLan", true},            {"network", json::Array{printer}}};
  testing::WriteAll(settings / "config.json", json::Write(testing::LocalOnly(std::move(cfg))));
  // The cabinet beside the computer: it issues tickets to terminals and
  // tells the program over its channel when a terminal was unlinked.
  Process cabinet("/usr/sbin/ip",
                  ns.in(ns.station, {CABINET_SIM, "--host", "10.231.0.1", "--port", "8080", "--device", kDevice,
                                     "--secret", kSecret, "--company", "7701"}),
                  plainEnv);
  ASSERT_TRUE(waitFor(cabinet, "http://10.231.0.1:8080", 5s)) << cabinet.Stderr();
  std::vector<std::string> launcher = ns.in(ns.station, {});
  // With ip in front the launcher reads "/usr/sbin/ip netns exec" and the namespace, which puts
  // the program beside its cabinet.
  launcher.insert(launcher.begin(), "/usr/sbin/ip");
  auto started = testing::StartProgram(ZM_BINARY, {"-minimized"}, env, {}, launcher);
  Process& program = *started;
  ASSERT_TRUE(waitFor(program, "вход станции на ТСД открыт: порт 48443", testing::StartLimit(10s))) << program.Stderr();
  // The settings folder held just config.json before the start, so the certificate is the
  // program's own and can be read once the port is reported open.
  auto fingerprint = lan::Fingerprint(testing::ReadAll(settings / lan::kCertFile));
  ASSERT_TRUE(fingerprint);
  // The cabinet learns the one private address of this namespace.
  EXPECT_TRUE(program.WaitForStderr("станция на ТСД: сервер знает адрес, порт 48443, адресов 1", 10s)) << program.Stderr();


  // Runs one terminal to its end and returns its exit status with both streams joined; -1 stands
  // for no exit within 20 seconds. Extra arguments follow the common ones, and the wrong-pin case
  // relies on its second --fingerprint overriding the first.
  auto terminal = [&](std::vector<std::string> extra) {
    std::vector<std::string> cmd = {TERMINAL_SIM,  "--station", "10.231.0.1:48443", "--fingerprint", *fingerprint,
                                    "--cabinet",   "http://10.231.0.1:8080",         "--device",      kDevice};
    cmd.insert(cmd.end(), extra.begin(), extra.end());
    auto p = std::make_unique<Process>("/usr/sbin/ip", ns.in(ns.terminal, cmd), plainEnv);
    auto status = p->Wait(20s);
    return std::make_pair(status.value_or(-1), p->Stdout() + p->Stderr());
  };

  auto [status, out] = terminal({"--terminal", "tsd-ns", "--print", "tcp:127.0.0.1:9100", "--bytes", "14000"});
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find(R"("type":"hello")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("id":"job-1","type":"print.done")"), std::string::npos) << out;
  EXPECT_TRUE(program.WaitForStderr("ТСД tsd-ns подключился с адреса 10.231.0.2", 5s)) << program.Stderr();
  // The printer files the job once the connection is over.
  size_t printed = 0;
  // Up to 250 passes of 20 ms give the sink five seconds. The sum restarts on each pass, so a file
  // that is still growing is not counted twice.
  for (int i = 0; i < 250 && printed != 14000; ++i) {
    std::this_thread::sleep_for(20ms);
    printed = 0;
    for (const auto& f : std::filesystem::directory_iterator(jobs.Path())) printed += std::filesystem::file_size(f.path());
  }
  EXPECT_EQ(printed, 14000u);

  // The same terminal from a link-local address gets no further than the door.
  auto [refusedStatus, refusedOut] = terminal({"--terminal", "tsd-ll", "--bind", "169.254.77.2"});
  // The station has a link-local address on the same wire, so the connection itself gets through
  // and the 403 is the program's answer, not a routing failure.
  EXPECT_EQ(refusedStatus, 3) << refusedOut;
  EXPECT_NE(refusedOut.find("отказ 403 только из локальной сети"), std::string::npos) << refusedOut;

  // A wrong pin: the terminal does not even finish TLS.
  auto [pinStatus, pinOut] = terminal({"--terminal", "tsd-pin", "--fingerprint", std::string(64, '0')});
  // Status 1 differs from the 3 of the address refusal, which separates a failed TLS handshake
  // from an HTTP answer.
  EXPECT_EQ(pinStatus, 1) << pinOut;
  EXPECT_NE(pinOut.find("tls"), std::string::npos) << pinOut;

  // The cabinet unlinks a connected terminal: its socket closes at once.
  std::vector<std::string> cmd = {TERMINAL_SIM, "--station", "10.231.0.1:48443", "--fingerprint", *fingerprint,
                                  "--cabinet", "http://10.231.0.1:8080", "--device", kDevice, "--terminal", "tsd-rv",
                                  "--seconds", "20"};
  Process kept("/usr/sbin/ip", ns.in(ns.terminal, cmd), plainEnv);
  ASSERT_TRUE(waitFor(kept, R"("type":"hello")", 10s)) << kept.Stderr();
  std::string revoke = "import urllib.request as u; u.urlopen(u.Request('http://10.231.0.1:8080/sim/terminals/revoke', "
                       "data=b'{\"deviceId\":\"dev-ns\",\"terminalId\":\"tsd-rv\"}', method='POST'))";
  std::optional<int> keptStatus;
  // The request is repeated until the terminal exits, so nothing hangs on the moment one post
  // arrives. An exit for another reason also ends the loop; the status and text checks below tell
  // them apart.
  for (int i = 0; i < 40 && !keptStatus; ++i) {
    Process post("/usr/sbin/ip", ns.in(ns.station, {"python3", "-c", revoke}), plainEnv);
    post.Wait(5s);
    keptStatus = kept.Wait(500ms);
  }
  EXPECT_EQ(keptStatus, 5) << kept.Stdout();
  EXPECT_NE(kept.Stdout().find("закрыто 4003 ТСД отвязан от кабинета"), std::string::npos) << kept.Stdout();
  EXPECT_TRUE(program.WaitForStderr("ТСД tsd-rv отвязан от кабинета: сокет закрыт", 5s)) << program.Stderr();

  // The program quits first, while its cabinet and printer still run, so its clean exit status is
  // not disturbed by losing them.
  testing::AskToQuit(program);
  EXPECT_EQ(program.Wait(10s), 0) << program.Stderr();
  cabinet.Signal(SIGTERM);
  sink.Signal(SIGTERM);
  cabinet.Wait(5s);
  sink.Wait(5s);
}

}  // namespace
}  // namespace zm
