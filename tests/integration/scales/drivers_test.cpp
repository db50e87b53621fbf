/*
 * Tests the scale drivers, probes and link openers against simulated scales on loopback TCP and a
 * pseudo-terminal. The TCP driver tests go through weigh(), which opens a link, greets the scale
 * and gathers readings into a Weighed; its callback is where a test sets a fault or drops the
 * connection. The simulator counts its connections, and that count tells whether a link was kept,
 * redialled or given up. RunCo gives a coroutine a loop of its own and returns its result, so a
 * test body stays sequential.
 */
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "net/dial.hpp"
#include "scales/link.hpp"
#include "scales/probes.hpp"
#include "sim_support.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace zm::scales {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using scalesim::Fault;

// After a failed weighing, describe and the earlier readings are kept beside the error; after a
// failed connection or greeting both are empty.
struct Weighed {
  std::string describe;
  std::vector<Reading> readings;
  std::optional<Error> error;
};

// Greets the scale at port with the driver and weighs n times.
asio::awaitable<Weighed> weigh(std::string driver, int port, int n, std::function<void()> between = {}) {
  Weighed w;
  auto link = co_await openTCP(Scope::Make(), "127.0.0.1", port);
  if (!link) co_return Weighed{"", {}, link.error()};
  auto session = co_await FindDriver(driver)->Open(*link, 1500ms);
  if (!session) co_return Weighed{"", {}, session.error()};
  w.describe = (*session)->Describe();
  for (int i = 0; i < n; ++i) {
    // Runs after the greeting and before each weighing, so a fault set here meets a session that
    // has already opened normally.
    if (between) between();
    auto r = co_await (*session)->Weigh();
    if (!r) {
      w.error = r.error();
      // Leaving the loop instead of returning lets the link be closed below.
      break;
    }
    w.readings.push_back(*r);
  }
  (void)(*link)->Close();
  co_return w;
}

TEST(ScaleDrivers, EveryProtocolOverTCP) {
  struct Case {
    std::string protocol, describe;
  };
  std::vector<Case> cases = {
      {"cas-cl", "модель 3000, прошивка RU 1.2.5"},
      {"cas-cl5000", "прошивка 2.10, НПВ 15 кг"},
      {"mertech-m-er", "M-ER 725, версия 1.4.2"},
      {"massa-k-100", "МК-15, № 42"},
      {"massa-k-1c", "терминал № 263"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    SimScale sim(c.protocol, 1234);
    auto w = RunCo(weigh(c.protocol, sim.port, 5));
    ASSERT_FALSE(w.error) << w.error->Text();
    EXPECT_EQ(w.describe, c.describe);
    ASSERT_EQ(w.readings.size(), 5u);
    EXPECT_EQ(w.readings.back().Weight, 1234);
    // The CL5000 decides stability itself, from five close weights.
    EXPECT_TRUE(w.readings.back().Stable);
    // The five weighings shared the connection opened by weigh(); a driver that dialled again
    // would make this 2 or more.
    EXPECT_EQ(sim.server.Connections(), 1);
  }
}

TEST(ScaleDrivers, FaultsOverTCP) {
  struct Case {
    std::string protocol;
    Fault fault;
    std::string error;  // "" when the reading still arrives
    // Not compared when the error is a RefusedError, so this default plays no part in the Refuse
    // rows.
    Error is = ErrGarbled;
  };
  std::vector<Case> cases = {
      {"cas-cl", Fault::Refuse, "весы ответили ошибкой 7"},
      {"cas-cl", Fault::Checksum, "весы отвечают неразборчиво: не сходится контрольная сумма кадра 57 4E", ErrGarbled},
      {"cas-cl", Fault::Unit, "весы передают вес не в килограммах (единица 1)", ErrWrongUnit},
      {"cas-cl", Fault::Noise, "весы отвечают неразборчиво: вместо кадра пришло 7E 23", ErrGarbled},
      {"cas-cl", Fault::Silence, "весы не отвечают", ErrNoAnswer},
      {"cas-cl", Fault::Split, ""},
      {"cas-cl5000", Fault::Refuse, "весы ответили ошибкой E03"},
      {"cas-cl5000", Fault::Checksum, "весы отвечают неразборчиво: не сходится контрольная сумма ответа", ErrGarbled},
      {"cas-cl5000", Fault::Split, ""},
      {"mertech-m-er", Fault::Refuse, "весы ответили ошибкой 5"},
      {"mertech-m-er", Fault::Split, ""},
      {"massa-k-100", Fault::Refuse, "весы ответили ошибкой 0A"},
      {"massa-k-100", Fault::Unit, "весы передают вес не в килограммах: неизвестная цена деления 5", ErrWrongUnit},
      {"massa-k-100", Fault::Split, ""},
      {"massa-k-1c", Fault::Unit, "весы передают вес не в килограммах: неизвестная цена деления 5", ErrWrongUnit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol + " " + c.error);
    SimScale sim(c.protocol, 500);
    // With n = 1 the fault is set once, between a healthy greeting and the single weighing.
    // Capturing c and sim by reference is fine because RunCo finishes before the iteration ends.
    auto w = RunCo(weigh(c.protocol, sim.port, 1, [&] { sim.Fault(c.fault); }));
    if (c.error.empty()) {
      ASSERT_FALSE(w.error) << w.error->Text();
      EXPECT_EQ(w.readings.front().Weight, 500);
      continue;
    }
    ASSERT_TRUE(w.error);
    // Only the beginning is compared, so a row may leave out details that follow in the message.
    EXPECT_TRUE(w.error->Text().starts_with(c.error)) << w.error->Text();
    if (!w.error->As<RefusedError>()) {
      EXPECT_TRUE(w.error->Is(c.is));
    }
  }
}

// The callback sees weighs as 0 before the first weighing and 1 before the second, so the
// connection drops between the two. The driver has to redial inside Weigh(): no error, two
// readings, and a count of 2, the first connection plus the new one.
TEST(ScaleDrivers, MassaKRedialsABrokenConnection) {
  SimScale sim("massa-k-100", 700);
  int weighs = 0;
  auto w = RunCo(weigh("massa-k-100", sim.port, 2, [&] {
    if (weighs++ == 1) sim.server.DropConnections();
  }));
  ASSERT_FALSE(w.error) << w.error->Text();
  EXPECT_EQ(w.readings.size(), 2u);
  EXPECT_EQ(sim.server.Connections(), 2);
}

TEST(ScaleDrivers, TCPLink) {
  SimScale sim("massa-k-100");
  // The checks inside are EXPECT because a failing ASSERT does a plain return, which a coroutine
  // cannot contain. The port is a parameter, so it is copied into the coroutine's frame.
  auto check = [](int port) -> asio::awaitable<void> {
    auto link = co_await openTCP(Scope::Make(), "127.0.0.1", port);
    EXPECT_TRUE(link);
    std::array<uint8_t, 16> buf{};
    // Nothing asked, nothing heard: a timeout is no error.
    auto quiet = co_await (*link)->Read(buf, 20ms);
    EXPECT_TRUE(quiet && *quiet == 0);
    EXPECT_TRUE((*link)->Close());
    auto* redialer = dynamic_cast<Redialer*>(link->get());
    // Closing is final: a redial afterwards fails with ErrClosed instead of dialling, and the
    // count of 1 below confirms that no second connection was made.
    auto again = co_await redialer->Redial();
    EXPECT_TRUE(!again && again.error().Is(net::ErrClosed));
  };
  RunCo(check(sim.port));
  EXPECT_EQ(sim.server.Connections(), 1);

  asio::io_context probe;
  // Port 0 lets the system pick a free port. Closing the acceptor leaves a port number where
  // nothing listens, so the dial below is refused.
  asio::ip::tcp::acceptor closed(probe, {asio::ip::make_address("127.0.0.1"), 0});
  int port = closed.local_endpoint().port();
  closed.close();
  auto refused = RunCo(openTCP(Scope::Make(), "127.0.0.1", port));
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().As<LinkError>());
  EXPECT_EQ(refused.error().As<LinkError>()->Reason, "refused");
  EXPECT_TRUE(refused.error().Is(net::ErrConnRefused));
}

TEST(ScaleProbes, FindEachProtocol) {
  struct Case {
    std::string protocol;
    std::function<asio::awaitable<std::optional<Probed>>(ScopePtr, std::string, int, Duration)> probe;
    // Empty where the probe must find nothing, as ProbePOS2 does on a mertech-m-er scale.
    std::optional<Probed> want;
    // Shows how far a probe had to go: ProbeCAS recognises cas-cl5000 on its first connection and
    // needs a second for cas-cl; ProbeMassaK does the same with massa-k-1c and massa-k-100.
    int connections;
  };
  std::vector<Case> cases = {
      {"cas-cl5000", ProbeCAS, Probed{"cas-cl5000", "CAS CL5000", "прошивка 2.10, НПВ 15 кг"}, 1},
      {"cas-cl", ProbeCAS, Probed{"cas-cl", "CAS CL3000, CL5000J", "модель 3000, прошивка RU 1.2.5"}, 2},
      {"mertech-m-er", ProbeMertech, Probed{"mertech-m-er", "MERTECH M-ER 725", ""}, 1},
      {"pos2", ProbePOS2, Probed{"mertech-m-er-725", "MERTECH, протокол POS2", ""}, 1},
      {"mertech-m-er", ProbePOS2, std::nullopt, 1},
      {"massa-k-1c", ProbeMassaK, Probed{"massa-k-1c", "Масса-К (Протокол 1С)", "терминал № 263"}, 1},
      {"massa-k-100", ProbeMassaK, Probed{"massa-k-100", "Масса-К (Протокол 100)", "МК-15, № 42"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    SimScale sim(c.protocol);
    auto found = RunCo(c.probe(Scope::Make(), "127.0.0.1", sim.port, 300ms));
    // Stops here if just one side is empty, so c.want may be dereferenced whenever found holds a
    // value.
    ASSERT_EQ(found.has_value(), c.want.has_value());
    if (found) {
      EXPECT_EQ(found->ID, c.want->ID);
      EXPECT_EQ(found->Title, c.want->Title);
      EXPECT_EQ(found->Description, c.want->Description);
    }
    EXPECT_EQ(sim.server.Connections(), c.connections);
  }
}

TEST(ScaleProbes, EndWithTheirContext) {
  SimScale sim("massa-k-100");
  sim.Fault(Fault::Silence);
  asio::io_context ioc;
  auto ctx = Scope::Make();
  // The outer optional stays empty until the coroutine finishes; the inner one is empty when the
  // probe found no scale.
  std::optional<std::optional<Probed>> result;
  auto probe = [](ScopePtr ctx, int port, std::optional<std::optional<Probed>>* out) -> asio::awaitable<void> {
    out->emplace(co_await ProbeMassaK(ctx, "127.0.0.1", port, 10s));
  };
  asio::co_spawn(ioc, probe(ctx, sim.port, &result), asio::detached);
  // Cancels once a request has reached the silent scale, so the probe is caught in the middle of
  // its work and not before it began.
  std::thread stop([&] {
    WaitFor([&] { return sim.scale->Requests() > 0; }, 5s);
    ctx->Cancel();
  });
  auto started = std::chrono::steady_clock::now();
  ioc.run();
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the program.
  stop.join();
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  // The probe was allowed 10 s, so ending within 5 s means that the cancel stopped it and not its
  // own timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // The first probe's link was closed and no second probe was tried.
  EXPECT_EQ(sim.server.Connections(), 1);
}

TEST(SerialLinks, OpenFailuresAreClassified) {
  zm::testing::TempDir dir;
  zm::testing::WriteAll(dir / "not-a-port", "x");
  scalesim::Server pty(scalesim::Scale::Make("cas-cl"));
  std::string path = pty.OpenPTY();
  int held = ::open(path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(held, 0);
  // An flock belongs to the open file description, so this lock also conflicts with a second open
  // of the same path in this process, and openSerial reports the port as busy.
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  struct Case {
    std::string port, reason;
  };
  for (const auto& c : std::vector<Case>{{"/dev/ttyNOPE7", "missing"}, {(dir / "not-a-port").string(), "missing"}, {path, "busy"}}) {
    auto r = RunCo(openSerial(c.port, {9600, 8, "N", 1}));
    ASSERT_FALSE(r) << c.port;
    ASSERT_TRUE(r.error().As<LinkError>()) << r.error().Text();
    EXPECT_EQ(r.error().As<LinkError>()->Reason, c.reason) << r.error().Text();
  }
  ::close(held);
  // The lock is released by now, so a busy port cannot be what fails; the parity letter is.
  auto bad = RunCo(openSerial(path, {9600, 8, "X", 1}));
  EXPECT_EQ(bad.error().Text(), "неизвестная чётность порта «X»");
}

TEST(SerialLinks, WeighOverAPseudoTerminal) {
  auto scale = std::shared_ptr<scalesim::Scale>(scalesim::Scale::Make("cas-cl5000"));
  scale->Update([](scalesim::State& s) { s.weight = 2500; });
  scalesim::Server pty(scale);
  // The same speed as in the mode that the coroutine opens the port with below.
  std::string path = pty.OpenPTY(19200);
  pty.Start();
  auto check = [](std::string path) -> asio::awaitable<void> {
    SerialMode mode{19200, 8, "N", 1};
    auto link = co_await openSerial(path, mode);
    EXPECT_TRUE(link) << link.error().Text();
    auto session = co_await FindDriver("cas-cl5000")->Open(*link, 250ms);
    EXPECT_TRUE(session) << session.error().Text();
    auto r = co_await (*session)->Weigh();
    EXPECT_TRUE(r && r->Weight == 2500);
    (void)(*link)->Close();
  };
  RunCo(check(path));
}

TEST(ScaleSim, CommandLine) {
  zm::testing::Process sim(ZM_SCALE_SIM, {"--protocol", "mertech-m-er", "--tcp", "127.0.0.1:0", "--weight", "777"}, {});
  int port = 0;
  ASSERT_TRUE(WaitFor([&] {
    auto out = sim.Stdout();
    auto at = out.find("tcp 127.0.0.1:");
    if (at == std::string::npos || out.find('\n', at) == std::string::npos) return false;
    port = std::stoi(out.substr(at + 14));
    return true;
  }, 10s));
  auto w = RunCo(weigh("mertech-m-er", port, 1));
  ASSERT_FALSE(w.error) << w.error->Text();
  EXPECT_EQ(w.readings.front().Weight, 777);
  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(5s), 0);
}

}  // namespace
}  // namespace zm::scales
