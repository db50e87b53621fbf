// One-button linking answered in the program's own window, on an X server of
// the test's own, driven with xdotool as a person at the computer would.
#include <thread>

#include <gtest/gtest.h>

#include "cabinet-sim/sim.hpp"
#include "core/json.hpp"
#include "support/program.hpp"
#include "support/xvfb.hpp"

namespace zm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::HttpReply;

// Beginning of the confirmation window's title; windowUp compares by prefix because the text
// printed by xdotool ends with a newline.
constexpr const char* kConfirmTitle = "Зенвир Мостин: подключение к кабинету";

// Each test has its own X server, cabinet simulator and program. SetUp leaves the program out, so
// that a test can first prepare devices in the simulator and then pass a matching configuration to
// start(). The page's requests and the key presses then act on the same linking request from two
// sides.
class WindowLinking : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(x.Name().empty()) << "Xvfb не запустился";
    auto s = cabinetsim::Server::Start({});
    ASSERT_TRUE(s) << s.error().Text();
    sim = std::move(*s);
  }
  void start(json::Object cfg = {}) {
    cfg["devServer"] = sim->BaseURL();
    cfg["extraOrigins"] = json::Array{kPage};
    // DISPLAY sends the program's windows to this test's X server, the same one xdotool works on.
    program = std::make_unique<testing::Program>(ZM_BINARY, cfg, nullptr,
                                                 std::map<std::string, std::string>{{"DISPLAY", x.Name()}});
  }

  HttpReply page(std::string method, std::string target, std::string body = "") {
    return testing::Http(program->Port(), {std::move(method), std::move(target),
                                           {{"Host", "127.0.0.1:" + std::to_string(program->Port())}, {"Origin", kPage}},
                                           std::move(body)});
  }
  // Begin and offer for a company; the begin answer.
  json::Value offer(cabinetsim::CodeRequest company) {
    HttpReply begun = page("POST", "/local/v1/link/begin");
    EXPECT_EQ(begun.status, 200) << begun.body;
    json::Value b = *json::Parse(begun.body);
    std::string token =
        sim->CreateLinkToken({.Challenge = std::string(b.at("challenge").as_string()), .Company = company});
    HttpReply offered = page("POST", "/local/v1/link/offer",
                             json::Write(json::Object{{"requestId", b.at("requestId")}, {"linkToken", token}}));
    EXPECT_EQ(offered.body, "{\"ok\":true}\n");
    return b;
  }
  std::string state(const json::Value& begun) {
    return page("GET", "/local/v1/link/status?id=" + std::string(begun.at("requestId").as_string())).body;
  }
  // Returns the last answer when the time runs out, so a window nobody answered shows up in the
  // caller's comparison as "asking".
  std::string waitState(const json::Value& begun) {
    std::string s;
    for (auto limit = Clock::now() + 10s; Clock::now() < limit; std::this_thread::sleep_for(50ms)) {
      s = state(begun);
      if (s.find("\"asking\"") == std::string::npos) break;
    }
    return s;
  }
  // Waits until a window of that title is shown and holds the keyboard.
  bool windowUp(const std::string& title) {
    for (auto limit = Clock::now() + 10s; Clock::now() < limit; std::this_thread::sleep_for(20ms)) {
      // The two commands are chained: the first picks the focused window and the second prints its
      // name. A failure, for instance while nothing has the focus, just means another try.
      auto focused = x.Run("xdotool", {"getwindowfocus", "getwindowname"});
      if (focused.status == 0 && focused.out.starts_with(title)) return true;
    }
    return false;
  }
  void keys(std::vector<std::string> k) {
    // The subcommand goes in front; the keys after it are pressed in the given order.
    k.insert(k.begin(), "key");
    EXPECT_EQ(x.Run("xdotool", std::move(k)).status, 0);
  }

  static inline const std::string kPage = "http://localhost:5173";
  // Destroyed in reverse order, so the program ends before the simulator and the X server it is
  // connected to.
  testing::Xvfb x;
  std::unique_ptr<cabinetsim::Server> sim;
  std::unique_ptr<testing::Program> program;
};

TEST_F(WindowLinking, AcceptedInTheWindowTheComputerIsLinkedAndPolls) {
  start();
  json::Value b = offer({.CompanyName = "ООО «Лютик»"});
  ASSERT_TRUE(windowUp(kConfirmTitle)) << program->Proc().Stderr();
  EXPECT_EQ(state(b), "{\"state\":\"asking\"}\n");
  // Accept opens after 2 s; Tab and Space before that would decline.
  std::this_thread::sleep_for(2500ms);
  keys({"Tab", "space"});
  EXPECT_EQ(waitState(b), "{\"state\":\"connected\"}\n");

  const std::string device(b.at("deviceId").as_string());
  auto cfg = program->Config();
  EXPECT_EQ(cfg.at("deviceId").as_string(), device);
  EXPECT_EQ(cfg.at("server").as_string(), sim->BaseURL());
  EXPECT_EQ(cfg.at("companyName").as_string(), "ООО «Лютик»");
  ASSERT_TRUE(sim->Device(device));
  // The first poll comes some time after linking. The ASSERT above has made sure the device exists
  // before it is dereferenced.
  for (auto limit = Clock::now() + 10s; Clock::now() < limit && sim->Device(device)->Polls == 0;)
    std::this_thread::sleep_for(50ms);
  EXPECT_GT(sim->Device(device)->Polls, 0) << program->Proc().Stderr();  // signed with the new secret

  // The notice that follows names the company; Esc closes it.
  ASSERT_TRUE(windowUp("Зенвир Мостин")) << program->Proc().Stderr();
  keys({"Escape"});
}

TEST_F(WindowLinking, DeclinedInTheWindowNothingChangesAndBeginWaits) {
  start();
  json::Value b = offer({});
  ASSERT_TRUE(windowUp(kConfirmTitle)) << program->Proc().Stderr();
  // The wait matters for declining too: accept has to be open to take the focus, or the Enter
  // below would prove nothing about it.
  std::this_thread::sleep_for(2500ms);
  keys({"Tab", "Return"});  // Enter declines even with the focus on accept
  EXPECT_EQ(waitState(b), "{\"state\":\"declined\"}\n");
  // Neither side may keep a trace: no device at the cabinet, no secret in the configuration.
  EXPECT_FALSE(sim->Device(std::string(b.at("deviceId").as_string())));
  EXPECT_EQ(program->Config().at("secretToken").as_string(), "");
  HttpReply again = page("POST", "/local/v1/link/begin");
  // A refusal holds back new requests for a while, so the very next begin is turned away.
  EXPECT_EQ(again.status, 429) << again.body;
  EXPECT_NE(again.body.find("Только что выбрали «Не подключать». Попробуйте через полминуты"), std::string::npos);
}

TEST_F(WindowLinking, SwitchingCabinetsRevokesTheOldBindingAtItsServer) {
  const std::string old = "0123456789abcdef0123456789abcdef";
  // The simulator makes the secret, and the configuration has to carry the same one for the
  // program to start as already linked to company 7701.
  std::string secret = sim->AddDevice(old, {.CompanyID = 7701, .CompanyName = "ООО «Ромашка»"});
  start({{"server", sim->BaseURL()},
         {"deviceId", old},
         {"secretToken", secret},
         {"companyName", "ООО «Ромашка»"},
         {"companyId", 7701}});
  json::Value b = offer({.CompanyID = 8802, .CompanyName = "ООО «Лютик»"});
  ASSERT_TRUE(windowUp(kConfirmTitle)) << program->Proc().Stderr();
  std::this_thread::sleep_for(2500ms);
  keys({"Tab", "space"});
  EXPECT_EQ(waitState(b), "{\"state\":\"connected\"}\n");
  EXPECT_EQ(program->Config().at("deviceId").as_string(), b.at("deviceId").as_string());
  // Read without waiting: the old binding must already be revoked when the state turns to
  // connected.
  auto revoked = sim->Revocations();
  ASSERT_EQ(revoked.size(), 1u);
  EXPECT_EQ(revoked[0].DeviceID, old);
  EXPECT_EQ(revoked[0].CompanyID, 7701);
  EXPECT_FALSE(sim->Device(old));
}

}  // namespace
}  // namespace zm
