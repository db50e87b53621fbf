// The cabinet-sim program as people drive it: its address on the first line,
// and its controls over HTTP.
#include <signal.h>

#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "api/client.hpp"
#include "core/json.hpp"
#include "support/coro.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace zm {
namespace {

using namespace std::chrono_literals;

// Both checks are EXPECT, so a bad reply is recorded but the test goes on. A body that isn't JSON
// gives a default Value.
json::Value data(const testing::HttpReply& r) {
  auto v = json::Parse(r.body);
  EXPECT_TRUE(v) << r.body;
  EXPECT_EQ(r.status, 200) << r.body;
  return v ? v->at("data") : json::Value();
}

TEST(CabinetSimTool, ServesTheAPIAndItsControls) {
  testing::TempDir home;
  testing::Process sim(CABINET_SIM, {"--port", "0", "--poll-seconds", "9"}, testing::IsolatedEnv(home.Path()));
  std::string url;
  // Polls for up to about 5 seconds (500 tries, 10 ms apart). Waiting for the newline means the
  // port is never parsed from a half-written line.
  for (int i = 0; i < 500 && url.find('\n') == std::string::npos; ++i) {
    url = sim.Stdout();
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url << sim.Stderr();
  // Drops the newline, because the same string is later the client's base address. This relies on
  // the address being the only line printed so far.
  url.pop_back();
  int port = std::stoi(url.substr(url.rfind(':') + 1));
  auto post = [&](std::string target, std::string body) {
    return testing::Http(port, {.method = "POST", .target = std::move(target), .body = std::move(body)});
  };

  std::string code(data(post("/sim/codes", R"({"companyName":"ИП Иванов","prefix":"stage"})")).at("code").as_string());
  EXPECT_TRUE(code.starts_with("stage:")) << code;
  std::string secret(data(post("/sim/devices", R"({"deviceId":"dev-5"})")).at("secret").as_string());
  auto queued = data(post("/sim/jobs", R"({"deviceId":"dev-5","printerKey":"tcp:10.0.0.5:9100","payload":"^XA^XZ"})"));
  int64_t id = queued.at("id").as_int64();

  boost::asio::io_context ioc;
  auto client = api::NewClient(url, "dev-5", secret, "1.5.0");
  auto jobs = testing::RunCoro(ioc, client.PollJobs(nullptr, 5));
  ASSERT_TRUE(jobs) << jobs.error().Text();
  // The 9 comes from --poll-seconds on the simulator's command line, so this shows the option
  // reaching the client.
  EXPECT_EQ(jobs->PollSeconds, 9);
  ASSERT_EQ(jobs->Jobs.size(), 1u);
  // The payload was queued as plain text and arrives encoded: the six bytes of "^XA^XZ" become the
  // eight characters "XlhBXlha".
  EXPECT_EQ(jobs->Jobs[0].PayloadBase64, "XlhBXlha");
  ASSERT_TRUE(testing::RunCoro(ioc, client.ReportJob(nullptr, id, "done", "")));
  auto listed = data(testing::Http(port, {.target = "/sim/jobs"})).as_array();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].at("status").as_string(), "done");

  // The last Company call below expects a RevokedError, so by then this fault must no longer
  // decide the answer.
  data(post("/sim/faults", R"({"pathPrefix":"/v2/connector/company","status":502})"));
  auto faulted = testing::RunCoro(ioc, client.Company(nullptr));
  ASSERT_FALSE(faulted);
  EXPECT_EQ(faulted.error().Text(), "сервер ответил 502");

  // A one-button link: the connect must carry the verifier of the challenge.
  std::string verifier(64, '7');
  // The link is created with only the hash of the verifier; Connect later presents the verifier
  // itself.
  std::string link(data(post("/sim/links", json::Write(json::Object{{"challenge", api::SHA256Hex(verifier)},
                                                                   {"environment", "stage2"},
                                                                   {"companyName", "ООО «Ромашка»"}})))
                       .at("linkToken")
                       .as_string());
  // This client starts with an empty secret, since the device has none until Connect returns one.
  auto pairing = api::NewClient(url, "dev-6", "", "1.5.0");
  auto preview = testing::RunCoro(ioc, pairing.Preview(nullptr, link));
  ASSERT_TRUE(preview) << preview.error().Text();
  EXPECT_EQ(preview->Environment, "stage2");
  EXPECT_EQ(preview->CompanyName, "ООО «Ромашка»");
  // The wrong verifier has the right length, so only its value can be the reason for refusal. The
  // refusal must not use up the link, because the next call connects with it.
  auto wrong = testing::RunCoro(ioc, pairing.Connect(nullptr, link, "Склад", std::string(64, '8')));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().As<api::APIError>()->Code, "bad_verifier");
  auto linked = testing::RunCoro(ioc, pairing.Connect(nullptr, link, "Склад", verifier));
  ASSERT_TRUE(linked) << linked.error().Text();
  EXPECT_FALSE(testing::RunCoro(ioc, pairing.Connect(nullptr, link, "Склад", verifier)));  // used once
  // Revoke has to act as the newly linked device, so the secret is set before the call.
  pairing.Secret = linked->SecretToken;
  ASSERT_TRUE(testing::RunCoro(ioc, pairing.Revoke(nullptr)));
  auto revocations = data(testing::Http(port, {.target = "/sim/revocations"})).as_array();
  ASSERT_EQ(revocations.size(), 1u);
  EXPECT_EQ(revocations[0].at("deviceId").as_string(), "dev-6");
  EXPECT_EQ(post("/sim/links", "{}").status, 400);  // no challenge

  // Here the revocation comes from the cabinet's side, while the client still holds its old secret
  // and learns of it from the next call.
  data(post("/sim/revoke", R"({"deviceId":"dev-5"})"));
  auto revoked = testing::RunCoro(ioc, client.Company(nullptr));
  ASSERT_FALSE(revoked);
  EXPECT_TRUE(revoked.error().As<api::RevokedError>());
  auto device = data(testing::Http(port, {.target = "/sim/devices/dev-5"}));
  EXPECT_TRUE(device.at("revoked").as_bool());

  EXPECT_EQ(post("/sim/nothing", "{}").status, 404);
  EXPECT_EQ(post("/sim/jobs", "not json").status, 400);
  // SIGTERM has to end in an orderly exit with code 0, not in death by the signal.
  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(5s), 0);
}

}  // namespace
}  // namespace zm
