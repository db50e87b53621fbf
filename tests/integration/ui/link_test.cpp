// Linking by code and unlinking from the settings page, and one-button
// linking from the cabinet's page, against the simulated cabinet.
#include <unistd.h>

#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "cabinet-sim/sim.hpp"
#include "core/json.hpp"
#include "support/process.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"

namespace zm {
namespace {

using namespace std::chrono_literals;
using testing::HttpReply;

// Every test gets a fresh cabinet and a fresh, unlinked program.
class Linking : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = cabinetsim::Server::Start({});
    ASSERT_TRUE(s) << s.error().Text();
    sim = std::move(*s);
    // The developer server stands in for the code's real address.
    program = std::make_unique<testing::Program>(ZM_BINARY, json::Object{{"devServer", sim->BaseURL() + "/"}});
  }

  // Returns a value of its own that does not follow later changes, so the tests fetch it again
  // after each step.
  json::Value config() { return program->Config(); }
  HttpReply post(std::string target, std::string body = "") { return program->Page("POST", target, body); }
  std::string codeBody(const std::string& code) { return json::Write(json::Object{{"code", code}}); }

  // Declared before program, so the program is destroyed first and does not outlive its cabinet.
  // DisconnectWithTheServerDown resets it early on purpose.
  std::unique_ptr<cabinetsim::Server> sim;
  std::unique_ptr<testing::Program> program;
};

TEST_F(Linking, ConnectByCodeThenDisconnect) {
  std::string code = sim->IssueCode();
  // The same code is used to connect further down, so a preview must not use it up.
  HttpReply preview = post("/api/connect/preview", codeBody(code));
  ASSERT_EQ(preview.status, 200) << preview.body;
  auto p = json::Parse(preview.body);
  EXPECT_EQ(p->at("companyName").as_string(), "ООО «Ромашка»");
  // devServer was configured with a trailing slash, and the address comes back without it, here
  // and in the config.
  EXPECT_EQ(p->at("server").as_string(), sim->BaseURL());
  // Position 1 is right behind the opening brace, so companyId must come first with companyName
  // directly after it. Looking fields up in the parsed object would not notice their order.
  EXPECT_EQ(preview.body.find("\"companyId\":7701,\"companyName\""), 1u);  // the preview's own field order

  // Has to be read before linking, which replaces the id.
  std::string oldDevice(config().at("deviceId").as_string());
  HttpReply linked = post("/api/connect", codeBody(code));
  ASSERT_EQ(linked.status, 200) << linked.body;
  EXPECT_EQ(linked.body, "{\"companyName\":\"ООО «Ромашка»\",\"ok\":true}\n");
  auto cfg = config();
  std::string device(cfg.at("deviceId").as_string());
  EXPECT_NE(device, oldDevice);  // a new device id for the new binding
  EXPECT_TRUE(std::regex_match(device, std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(cfg.at("server").as_string(), sim->BaseURL());
  EXPECT_EQ(cfg.at("linkedBy").as_string(), "operator@example.com");
  auto d = sim->Device(device);
  ASSERT_TRUE(d);
  EXPECT_EQ(cfg.at("secretToken").as_string().find(d->Secret), std::string::npos);  // stored sealed
  // Without this the check above would also pass on an empty token.
  EXPECT_EQ(cfg.at("secretToken").as_string().empty(), false);

  // A fresh code, so the 409 comes from the existing link and not from a code already used.
  HttpReply again = post("/api/connect", codeBody(sim->IssueCode()));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "{\"error\":\"Мостин уже подключён. Сначала отключите его от кабинета\",\"ok\":false}\n");

  HttpReply off = post("/api/disconnect");
  EXPECT_EQ(off.body, "{\"ok\":true,\"revokedOnServer\":true}\n");
  EXPECT_FALSE(sim->Device(device));  // the cabinet forgets a device that revoked itself
  // Disconnecting empties the secret but keeps the device id and the server address.
  cfg = config();
  EXPECT_EQ(cfg.at("secretToken").as_string(), "");
  EXPECT_EQ(cfg.at("deviceId").as_string(), device);
  EXPECT_EQ(cfg.at("server").as_string(), sim->BaseURL());
}

// A body that is not JSON and one that is JSON but not an object get the same answer as a missing
// code.
TEST_F(Linking, BadCodesAndBodies) {
  EXPECT_EQ(post("/api/connect", "не JSON").body, "{\"error\":\"нет кода подключения\",\"ok\":false}\n");
  EXPECT_EQ(post("/api/connect/preview", "[]").body, "{\"error\":\"нет кода подключения\",\"ok\":false}\n");
  // The cabinet never issued this code. Its exact error text is left open: there just has to be
  // one, and nothing may be stored.
  HttpReply unknown = post("/api/connect", codeBody("0123456789abcdef01234567"));
  EXPECT_EQ(unknown.status, 400);
  EXPECT_FALSE(json::Parse(unknown.body)->at("error").as_string().empty());
  EXPECT_EQ(config().at("secretToken").as_string(), "");
}

TEST_F(Linking, ACompanyNameCannotForgeLogLines) {
  // The name holds a line break followed by what looks like a log line of its own, time included.
  // The break must come out as a space, which keeps the forged part inside the real line.
  std::string code = sim->IssueCode({.CompanyName = "ООО «Ромашка»\n2024/01/01 00:00:00 Мостин остановлен пользователем"});
  ASSERT_EQ(post("/api/connect", codeBody(code)).status, 200);
  EXPECT_TRUE(program->Proc().WaitForStderr(
      "Мостин подключён к кабинету «ООО «Ромашка» 2024/01/01 00:00:00 Мостин остановлен пользователем» (", 5s))
      << program->Proc().Stderr();
}

TEST_F(Linking, DisconnectWithTheServerDown) {
  ASSERT_EQ(post("/api/connect", codeBody(sim->IssueCode())).status, 200);
  // Destroys the cabinet while the program is still linked to it, so the revocation has nobody to
  // reach.
  sim.reset();
  auto t0 = std::chrono::steady_clock::now();
  HttpReply off = post("/api/disconnect");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);  // refused at once, not timed out
  // A failed revocation does not stop the unlinking: the answer is still ok, the local secret is
  // cleared, and the flag says that the server was not told.
  EXPECT_EQ(off.body, "{\"ok\":true,\"revokedOnServer\":false}\n");
  EXPECT_EQ(config().at("secretToken").as_string(), "");
  EXPECT_TRUE(program->Proc().WaitForStderr("привязка не отозвана на сервере: ", 5s)) << program->Proc().Stderr();
  EXPECT_TRUE(program->Proc().WaitForStderr("Мостин отключён от кабинета, отозван на сервере: false", 5s));
  // Not linked at all: still answered as revoked, and the fields are cleared again.
  EXPECT_EQ(post("/api/disconnect").body, "{\"ok\":true,\"revokedOnServer\":true}\n");
}

// The cabinet's page on a developer origin drives one-button linking; the
// program has no display, so no window can be answered.
class OneButtonLinking : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = cabinetsim::Server::Start({});
    ASSERT_TRUE(s) << s.error().Text();
    sim = std::move(*s);
  }
  // Kept out of SetUp() so that a test can first add devices to the cabinet and put their secrets
  // into the config. The two fields set here replace any the caller passed.
  void start(json::Object cfg = {}) {
    cfg["devServer"] = sim->BaseURL();
    cfg["extraOrigins"] = json::Array{kPage};
    program = std::make_unique<testing::Program>(ZM_BINARY, cfg);
  }

  json::Value config() { return program->Config(); }
  int64_t companyID() {
    json::Value cfg = config();
    const json::Value* id = cfg.as_object().if_contains("companyId");
    // A config without the field gives 0, which the tests take as "not known yet".
    return id ? id->as_int64() : 0;
  }
  // Calls the program the way a browser page would, with Host naming the program's port and Origin
  // naming the page.
  HttpReply page(std::string method, std::string target, std::string body = "", std::string origin = kPage) {
    return testing::Http(program->Port(), {std::move(method), std::move(target),
                                           {{"Host", "127.0.0.1:" + std::to_string(program->Port())}, {"Origin", origin}},
                                           std::move(body)});
  }
  // Begin, a link token for the challenge, the offer; then the state it ends in.
  std::pair<json::Value, std::string> link(cabinetsim::CodeRequest company) {
    HttpReply begun = page("POST", "/local/v1/link/begin");
    EXPECT_EQ(begun.status, 200) << begun.body;
    json::Value b = *json::Parse(begun.body);
    std::string token =
        sim->CreateLinkToken({.Challenge = std::string(b.at("challenge").as_string()), .Company = company});
    std::string id(b.at("requestId").as_string());
    HttpReply offered =
        page("POST", "/local/v1/link/offer", json::Write(json::Object{{"requestId", id}, {"linkToken", token}}));
    EXPECT_EQ(offered.body, "{\"ok\":true}\n");
    std::string state;
    // Polls for up to 100 × 50 ms = 5 s while the state is "asking". If it never changes, that
    // last state is returned and the caller's comparison fails.
    for (int i = 0; i < 100; ++i) {
      state = page("GET", "/local/v1/link/status?id=" + id).body;
      if (state.find("\"asking\"") == std::string::npos) break;
      std::this_thread::sleep_for(50ms);
    }
    return {b, state};
  }

  static inline const std::string kPage = "http://localhost:5173";
  std::unique_ptr<cabinetsim::Server> sim;
  std::unique_ptr<testing::Program> program;
};

TEST_F(OneButtonLinking, WithoutAWindowTheUserIsSentToTheCode) {
  start();
  auto [b, state] = link({});
  EXPECT_EQ(state, "{\"state\":\"failed\",\"message\":\"Не удалось открыть окно Мостина. Подключите кодом\"}\n");
  EXPECT_TRUE(program->Proc().WaitForStderr("окно подтверждения не открылось: ", 5s)) << program->Proc().Stderr();
  // The id announced by begin must not have become a device in the cabinet, since the linking was
  // not confirmed.
  EXPECT_FALSE(sim->Device(std::string(b.at("deviceId").as_string())));
  EXPECT_EQ(config().at("secretToken").as_string(), "");

  // The refusals the page gets, each with its own code.
  HttpReply unknown = page("POST", "/local/v1/link/offer", R"({"requestId":"nope","linkToken":"x"})");
  EXPECT_EQ(unknown.status, 409);
  EXPECT_EQ(unknown.body, "{\"code\":\"unknown_request\",\"error\":\"Запрос на подключение устарел\",\"ok\":false}\n");
  EXPECT_EQ(page("POST", "/local/v1/link/offer", "{").body, "{\"error\":\"запрос не разобран\",\"ok\":false}\n");
  // An unknown id is no error for status: it reads as an expired request, while the offer above
  // answers 409.
  EXPECT_EQ(page("GET", "/local/v1/link/status?id=nope").body, "{\"state\":\"expired\"}\n");
  // Allowing a developer origin does not loosen the rule for the cabinet's own: with an explicit
  // port it is still refused.
  EXPECT_EQ(page("POST", "/local/v1/link/begin", "", "https://lk." ZM_SERVICE_DOMAIN ":8443").status, 403);
  auto info = json::Parse(page("GET", "/local/v1/info").body);
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->at("remote").as_bool());
}

// When the offer is for the company the program already belongs to, there is nothing to confirm:
// the page hears "connected" and the existing device stays.
TEST_F(OneButtonLinking, TheSameCompanyIsConnectedWithoutAWindow) {
  std::string secret = sim->AddDevice("0123456789abcdef0123456789abcdef", {.CompanyID = 7701});
  // Linked without the company number: the program asks for it at start.
  start({{"server", sim->BaseURL()},
         {"deviceId", "0123456789abcdef0123456789abcdef"},
         {"secretToken", secret},
         {"companyName", "ООО «Ромашка»"}});
  // Wait up to 5 s for the number to arrive. Offering earlier would leave the program without a
  // company to compare, and the outcome would depend on timing.
  for (int i = 0; i < 100 && companyID() == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(companyID(), 7701);

  auto [b, state] = link({.CompanyID = 7701});
  EXPECT_EQ(state, "{\"state\":\"connected\"}\n");
  EXPECT_EQ(program->Proc().Stderr().find("не открылось"), std::string::npos);  // no window was tried
  // The id from begin was not registered, and the config below still has the old one, so no second
  // device came of it.
  EXPECT_FALSE(sim->Device(std::string(b.at("deviceId").as_string())));
  EXPECT_EQ(config().at("deviceId").as_string(), "0123456789abcdef0123456789abcdef");

  // A developer page without a developer server links nowhere.
  program.reset();
  // The old program was reset first because the assignment alone would start the new one while the
  // old was still running. From here on page() talks to the new program's port.
  program = std::make_unique<testing::Program>(ZM_BINARY, json::Object{{"extraOrigins", json::Array{kPage}}});
  HttpReply refused = page("POST", "/local/v1/link/begin");
  // The origin itself is allowed by extraOrigins. What is lacking is a server to go with it, hence
  // a code of its own.
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "{\"code\":\"no_server\",\"error\":\"Этой странице подключаться нельзя\",\"ok\":false}\n");
}

// The cabinet's own page and the production API host, reached for real: the
// test runs again inside a network and mount namespace of its own, where the
// API host is the simulator on 127.0.0.1:443 with the trusted certificate.
class ProductionCabinet : public ::testing::Test {
 protected:
  // runInside() sets this variable for the inner run, which keeps that run from starting yet
  // another one.
  static bool inside() { return std::getenv("ZM_PRIVATE_NETWORK") != nullptr; }

  // Runs this test in the namespace; the reason when namespaces are not allowed here.
  static std::optional<std::string> runInside() {
    // The suite and test name together form the filter, so the inner run executes just the calling
    // test.
    std::string test = std::string(::testing::UnitTest::GetInstance()->current_test_suite()->name()) + "." +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name();
    testing::TempDir dir;
    testing::WriteAll(dir / "hosts", "127.0.0.1 localhost\n127.0.0.1 api." ZM_SERVICE_DOMAIN "\n");
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      // Splits at the first "=", so a value may contain more of them: "A=b=c" gives A with "b=c".
      env[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
    }
    testing::Process probe("/usr/bin/unshare", {"--net", "--mount", "true"}, env);
    // Tries the namespaces on a command that does nothing. A failure here means the machine does
    // not allow them and the test is skipped, while whatever goes wrong later counts as a real
    // failure.
    if (probe.Wait(10s) != 0) return "no network namespaces here: " + probe.Stderr();
    env["ZM_PRIVATE_NETWORK"] = "1";
    env["ZM_HOSTS"] = (dir / "hosts").string();
    // A new network namespace starts with its loopback down, so it is brought up first. The hosts
    // file is mounted over /etc/hosts in this mount namespace and leaves the machine's own alone.
    // $0 and $1 are the test binary and the filter. The binary's path is resolved beforehand,
    // since inside the shell /proc/self/exe would be the shell.
    std::string script = "PATH=$PATH:/usr/sbin:/sbin; ip link set lo up && mount --bind \"$ZM_HOSTS\" /etc/hosts && "
                         "exec \"$0\" \"$1\"";
    testing::Process run("/usr/bin/unshare",
                         {"--net", "--mount", "sh", "-c", script, std::filesystem::read_symlink("/proc/self/exe").string(),
                          "--gtest_filter=" + test},
                         env);
    auto status = run.Wait(60s);
    EXPECT_EQ(status, 0) << run.Stdout() << run.Stderr();
    // The exit code is not enough: a run whose filter matched nothing, or whose test was skipped,
    // also ends with 0.
    EXPECT_NE(run.Stdout().find("[  PASSED  ] 1 test"), std::string::npos) << run.Stdout();
    return std::nullopt;
  }

  // The cabinet's page: begin, a link token for the challenge, the offer; the state it ends in.
  static std::string link(testing::Program& program, cabinetsim::Server& sim, std::string environment) {
    HttpReply begun = program.Cabinet("POST", "/local/v1/link/begin");
    EXPECT_EQ(begun.status, 200) << begun.body;
    json::Value b = *json::Parse(begun.body);
    std::string token = sim.CreateLinkToken(
        {.Challenge = std::string(b.at("challenge").as_string()), .Environment = std::move(environment)});
    std::string id(b.at("requestId").as_string());
    // The answer is not checked here, as a rejected offer would show in the final state.
    program.Cabinet("POST", "/local/v1/link/offer", json::Write(json::Object{{"requestId", id}, {"linkToken", token}}));
    std::string state;
    for (int i = 0; i < 100; ++i) {
      state = program.Cabinet("GET", "/local/v1/link/status?id=" + id).body;
      if (state.find("\"asking\"") == std::string::npos) break;
      std::this_thread::sleep_for(50ms);
    }
    // Fits outcomes in which linking fails, and both calls below expect that. A successful link
    // would need a helper without this check.
    EXPECT_FALSE(sim.Device(std::string(b.at("deviceId").as_string())));
    return state;
  }
};

TEST_F(ProductionCabinet, ATestServerIsRefusedWithoutAWindow) {
  // The outer run stops here in either case: it skips when namespaces are not allowed, and
  // otherwise the inner run has done the checking.
  if (!inside()) {
    if (auto skipped = runInside()) GTEST_SKIP() << *skipped;
    return;
  }
  testing::TempDir dir;
  auto cert = cabinetsim::MakeCertificate({"api." ZM_SERVICE_DOMAIN});
  ASSERT_TRUE(cert);
  testing::WriteAll(dir / "ca.pem", cert->CertPEM);
  // Port 443 because the production address is https with no port of its own. Inside the namespace
  // it cannot clash with a server on the machine.
  auto sim = cabinetsim::Server::Start({.Port = 443, .CertPEM = cert->CertPEM, .KeyPEM = cert->KeyPEM});
  ASSERT_TRUE(sim) << sim.error().Text();
  // The config is empty, with no developer server, so the program goes to the production host
  // name. SSL_CERT_FILE makes it accept the certificate made above.
  testing::Program program(ZM_BINARY, {}, {}, {{"SSL_CERT_FILE", (dir / "ca.pem").string()}});

  EXPECT_EQ(link(program, **sim, "stage2"),
            "{\"state\":\"refused\",\"message\":\"Это не боевой сервер, подключение отменено\"}\n");
  EXPECT_TRUE(program.Proc().WaitForStderr("окно не открылось: ", 5s));  // only the notice was tried
  // Has to stay before the second link() call, which does try the confirmation window and would
  // put this text into the log.
  EXPECT_EQ(program.Proc().Stderr().find("окно подтверждения не открылось"), std::string::npos);

  // The live service's preview gets as far as the window.
  EXPECT_EQ(link(program, **sim, "production"),
            "{\"state\":\"failed\",\"message\":\"Не удалось открыть окно Мостина. Подключите кодом\"}\n");
  // Neither the refused server nor the unopened window may leave a secret behind.
  EXPECT_EQ(program.Config().at("secretToken").as_string(), "");
}

}  // namespace
}  // namespace zm
