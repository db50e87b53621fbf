// Linking by code and unlinking from the settings page, against the
// simulated cabinet.
#include <regex>

#include <gtest/gtest.h>

#include "cabinet-sim/sim.hpp"
#include "core/json.hpp"
#include "support/program.hpp"

namespace zm {
namespace {

using namespace std::chrono_literals;
using testing::HttpReply;

class Linking : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = cabinetsim::Server::Start({});
    ASSERT_TRUE(s) << s.error().Text();
    sim = std::move(*s);
    // The developer server stands in for the code's real address.
    program = std::make_unique<testing::Program>(ZM_BINARY, json::Object{{"devServer", sim->BaseURL() + "/"}});
  }

  json::Value config() { return program->Config(); }
  HttpReply post(std::string target, std::string body = "") { return program->Page("POST", target, body); }
  std::string codeBody(const std::string& code) { return json::Write(json::Object{{"code", code}}); }

  std::unique_ptr<cabinetsim::Server> sim;
  std::unique_ptr<testing::Program> program;
};

TEST_F(Linking, ConnectByCodeThenDisconnect) {
  std::string code = sim->IssueCode();
  HttpReply preview = post("/api/connect/preview", codeBody(code));
  ASSERT_EQ(preview.status, 200) << preview.body;
  auto p = json::Parse(preview.body);
  EXPECT_EQ(p->at("companyName").as_string(), "ООО «Ромашка»");
  EXPECT_EQ(p->at("server").as_string(), sim->BaseURL());
  EXPECT_EQ(preview.body.find("\"companyId\":7701,\"companyName\""), 1u);  // the preview's own field order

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
  EXPECT_EQ(cfg.at("secretToken").as_string().empty(), false);

  HttpReply again = post("/api/connect", codeBody(sim->IssueCode()));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "{\"error\":\"Мостин уже подключён. Сначала отключите его от кабинета\",\"ok\":false}\n");

  HttpReply off = post("/api/disconnect");
  EXPECT_EQ(off.body, "{\"ok\":true,\"revokedOnServer\":true}\n");
  EXPECT_FALSE(sim->Device(device));  // the cabinet forgets a device that revoked itself
  cfg = config();
  EXPECT_EQ(cfg.at("secretToken").as_string(), "");
  EXPECT_EQ(cfg.at("deviceId").as_string(), device);
  EXPECT_EQ(cfg.at("server").as_string(), sim->BaseURL());
}

TEST_F(Linking, BadCodesAndBodies) {
  EXPECT_EQ(post("/api/connect", "не JSON").body, "{\"error\":\"нет кода подключения\",\"ok\":false}\n");
  EXPECT_EQ(post("/api/connect/preview", "[]").body, "{\"error\":\"нет кода подключения\",\"ok\":false}\n");
  HttpReply unknown = post("/api/connect", codeBody("0123456789abcdef01234567"));
  EXPECT_EQ(unknown.status, 400);
  EXPECT_FALSE(json::Parse(unknown.body)->at("error").as_string().empty());
  EXPECT_EQ(config().at("secretToken").as_string(), "");
}

TEST_F(Linking, DisconnectWithTheServerDown) {
  ASSERT_EQ(post("/api/connect", codeBody(sim->IssueCode())).status, 200);
  sim.reset();
  auto t0 = std::chrono::steady_clock::now();
  HttpReply off = post("/api/disconnect");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);  // refused at once, not timed out
  EXPECT_EQ(off.body, "{\"ok\":true,\"revokedOnServer\":false}\n");
  EXPECT_EQ(config().at("secretToken").as_string(), "");
  EXPECT_TRUE(program->Proc().WaitForStderr("привязка не отозвана на сервере: ", 5s)) << program->Proc().Stderr();
  EXPECT_TRUE(program->Proc().WaitForStderr("Мостин отключён от кабинета, отозван на сервере: false", 5s));
  // Not linked at all: still answered as revoked, and the fields are cleared again.
  EXPECT_EQ(post("/api/disconnect").body, "{\"ok\":true,\"revokedOnServer\":true}\n");
}

}  // namespace
}  // namespace zm
