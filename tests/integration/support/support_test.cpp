// Log delivery on real sockets: the support website's form post and its
// answers, and the built program sending its log to the simulated cabinet.
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "cabinet-sim/sim.hpp"
#include "core/json.hpp"
#include "net/url.hpp"
#include "support/coro.hpp"
#include "support/program.hpp"
#include "support/support.hpp"
#include "update-server/raw_server.hpp"

namespace zm {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using testing::RunCoro;

// The key goes into the sender and into the form the first test expects, so both sides must use
// this one constant.
const std::string kKey = "00112233445566778899aabbccddeeff";

// The version reappears in the expected user agent, and the Cyrillic computer name and log make
// the form encoding deal with multi-byte text.
support::Report sample() {
  return {
      .Version = "1.5.0", .Computer = "Склад-1, linux/amd64", .DeviceID = "dev-1", .Comment = "", .Log = "журнал\n"};
}

// The website stand-in: answers as the test says and keeps what it was sent.
struct Site {
  // The handler reads this under mu, but the tests fill it in without the lock, so it has to be
  // set before Send() starts a request. Members are destroyed in reverse order: http, declared
  // last, goes first, while the answer, the list and the mutex its handler uses still exist.
  updatesim::Reply answer;
  std::vector<updatesim::Request> seen;
  std::mutex mu;
  updatesim::RawServer http{[this](const updatesim::Request& r) {
    std::lock_guard lk(mu);
    seen.push_back(r);
    return answer;
  }};

  support::SiteSender Sender() {
    return {http.BaseURL() + "/wp-admin/admin-post.php", kKey, net::NewHTTPClient({.Timeout = support::kSiteTimeout})};
  }
  // Runs one delivery to its end on an io_context of its own, so the caller gets a plain Result
  // and can look at seen afterwards.
  Result<void> Send() {
    asio::io_context ioc;
    return RunCoro(ioc, Sender().Send(nullptr, sample()));
  }
};

TEST(SiteSender, PostsTheFormAsTheWebsiteExpects) {
  Site site;
  site.answer.Body = "ok";
  ASSERT_TRUE(site.Send());
  ASSERT_EQ(site.seen.size(), 1u);
  const auto& r = site.seen[0];
  EXPECT_EQ(r.Method, "POST");
  EXPECT_EQ(r.Target, "/wp-admin/admin-post.php");
  EXPECT_EQ(r.Headers.at("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(r.Headers.at("user-agent"), "ZenvirMostin/1.5.0");
  // The expected body comes from the program's own Form() and EncodeQuery(), so this compares what
  // went over the wire with them and does not spell out the field names.
  EXPECT_EQ(r.Body, net::EncodeQuery(sample().Form(kKey)));
}

// Acceptance takes both a 200 status and a body that starts with lower-case "ok" once leading
// white space is dropped. Anything else becomes an error with the status and the trimmed body.
TEST(SiteSender, AcceptsOnlyOkWithTwoHundred) {
  const std::string letters(130, 'x');
  std::string cyrillic;
  // 70 letters make 140 bytes. After the leading "x", 59 letters end at byte 119 and the 60th
  // would straddle the limit of 120, so the expected text keeps 118 bytes of them.
  for (int i = 0; i < 70; ++i) cyrillic += "ж";  // two bytes each
  struct Case {
    int status;
    std::string body, want;  // "" for accepted
  } cases[] = {
      {200, "ok", ""},
      {200, " \n ok, спасибо\n", ""},
      {200, "OK", "сайт не принял журнал (200): OK"},
      {200, " \n", "сайт не принял журнал (200): пустой ответ"},
      {403, "неверный ключ", "сайт не принял журнал (403): неверный ключ"},
      {500, "ok", "сайт не принял журнал (500): ok"},
      {200, letters, "сайт не принял журнал (200): " + letters.substr(0, 120)},
      // Cut at 120 bytes, but never inside a letter.
      {200, "x" + cyrillic, "сайт не принял журнал (200): x" + cyrillic.substr(0, 118)},
  };
  for (const auto& c : cases) {
    Site site;
    site.answer.Status = c.status;
    // None of the expected texts holds this phrase, so an error that quoted the reason from the
    // status line would fail.
    site.answer.Reason = "Some Reason";
    site.answer.Body = c.body;
    auto r = site.Send();
    EXPECT_EQ(r ? "" : r.error().Text(), c.want) << c.status << " " << c.body;
  }
}

TEST(SiteSender, AnUnreachableWebsite) {
  // No server is started on this port, so the connection itself should fail. The rest of the error
  // depends on the system, which is why just its beginning is compared.
  int port = testing::FreePort();
  support::SiteSender sender{"http://127.0.0.1:" + std::to_string(port) + "/wp-admin/admin-post.php", kKey,
                             net::NewHTTPClient({.Timeout = support::kSiteTimeout})};
  asio::io_context ioc;
  auto r = RunCoro(ioc, sender.Send(nullptr, sample()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("сайт недоступен: ")) << r.error().Text();
}

TEST(SiteSender, AWebsiteThatHangsIsGivenUpAfterTwentySeconds) {
  Site site;
  site.answer.Body = "ok";
  // The wait is longer than the limit and the answer would be a good one, so a sender that did not
  // give up would return success after 25 seconds.
  site.answer.Wait = 25s;
  auto started = std::chrono::steady_clock::now();
  auto r = site.Send();
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("сайт недоступен: ")) << r.error().Text();
  // The lower bound catches giving up too early. The upper one leaves 3 seconds of slack and still
  // ends before the site would answer at 25.
  EXPECT_GE(took, 20s);
  EXPECT_LT(took, 23s);
}

// The program linked to the simulated cabinet; the build names no website.
class ProgramSupport : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = cabinetsim::Server::Start({});
    ASSERT_TRUE(s) << s.error().Text();
    sim = std::move(*s);
    secret = sim->AddDevice("dev-1");
  }
  // Unlinked means that just the secret is left out: the server address and the device id are in
  // the config either way.
  void start(bool linked) {
    json::Object cfg{{"deviceId", "dev-1"}, {"deviceName", "Склад-1"}, {"server", sim->BaseURL()}};
    if (linked) cfg["secretToken"] = secret;
    app = std::make_unique<testing::Program>(ZM_BINARY, std::move(cfg));
  }

  // Declared before app, so the program is destroyed while the cabinet it talks to still exists.
  std::unique_ptr<cabinetsim::Server> sim;
  std::string secret;
  std::unique_ptr<testing::Program> app;
};

TEST_F(ProgramSupport, TheLogArrivesInTheCabinetAsAnIssue) {
  start(true);
  // The spaces around the comment are there to be trimmed: the issue text below has it without
  // them.
  auto reply = app->Page("POST", "/api/support", R"({"comment":"  не печатает  "})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, R"({"message":"Журнал отправлен в поддержку в кабинет","ok":true})" "\n");
  auto device = sim->Device("dev-1");
  ASSERT_TRUE(device);
  ASSERT_EQ(device->Issues.size(), 1u);
  EXPECT_EQ(device->Issues[0],
            "Журнал Зенвир Мостин с компьютера «Склад-1, linux/amd64», deviceId = dev-1, версия 1.5.0");
  const std::string& text = device->IssueTexts[0];
  EXPECT_TRUE(
      text.starts_with("Версия программы: 1.5.0\nКомпьютер: Склад-1, linux/amd64 (Зенвир Мостин)\n"
                       "ID устройства: dev-1\nКомментарий: не печатает\n\n"))
      << text;
  // The program's own start line shows that its real log follows the header, not merely the
  // comment.
  EXPECT_NE(text.find("Зенвир Мостин 1.5.0 запущен (linux/amd64)"), std::string::npos) << text;
  EXPECT_TRUE(app->Proc().WaitForStderr("Журнал отправлен в поддержку в кабинет", 2s));
}

TEST_F(ProgramSupport, WhatThePageHearsWhenTheLogArrivesNowhere) {
  start(false);
  auto unlinked = app->Page("POST", "/api/support", R"({"comment":""})");
  EXPECT_EQ(unlinked.status, 502);
  EXPECT_EQ(unlinked.body, R"({"error":"некуда отправлять журнал","ok":false})" "\n");
  EXPECT_TRUE(app->Proc().WaitForStderr("журнал в поддержку не отправлен: некуда отправлять журнал", 2s));
  // A comment that is not a string is the page's mistake and gives 400, while a log with nowhere
  // to go gives 502.
  EXPECT_EQ(app->Page("POST", "/api/support", R"({"comment":5})").status, 400);
}

TEST_F(ProgramSupport, ACabinetThatRefusesOrRedirectsIsNamed) {
  start(true);
  struct Case {
    cabinetsim::Fault fault;
    std::string error;
  } cases[] = {
      {{.PathPrefix = "/v2/issue/create", .Status = 500}, "кабинет: сервер ответил 500"},
      // Nothing arrived: an empty redirect is no delivery.
      {{.PathPrefix = "/v2/issue/create", .Status = 302}, "кабинет: сервер ответил 302: перенаправление не выполняется"},
  };
  for (const auto& c : cases) {
    sim->AddFault(c.fault);
    auto reply = app->Page("POST", "/api/support", "{}");
    EXPECT_EQ(reply.status, 502) << c.error;
    EXPECT_EQ(reply.body, json::Write(json::Object{{"error", c.error}, {"ok", false}}) + "\n");
  }
  // Checked after both cases, so neither failed delivery may have left an issue behind.
  EXPECT_TRUE(sim->Device("dev-1")->Issues.empty());
}

}  // namespace
}  // namespace zm
