// The settings server's guards, tried as an attacker would, against the
// running program.
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"

namespace zm {
namespace {

using namespace std::chrono_literals;
using testing::Http;
using testing::HttpCall;
using testing::HttpReply;

const std::string D = ZM_SERVICE_DOMAIN;

// One program serves the whole suite, so what it remembers carries over from test to test.
// RefusalsHaveNoSideEffects needs its own opening to be the first: a test that opens the page
// successfully before it would leave a line in the opened file and could turn its 200 into 429.
class Guards : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home = new testing::TempDir;
    auto env = testing::ProgramEnv(home->Path());
    std::filesystem::create_directories(home->Path() / "bin");
    testing::WriteAll(home->Path() / "bin" / "xdg-open", "#!/bin/sh\necho \"$1\" >> \"$HOME/opened\"\n");
    ::chmod((home->Path() / "bin" / "xdg-open").c_str(), 0755);
    auto settings = testing::SettingsFolder(home->Path());
    std::filesystem::create_directories(settings);
    // The port is picked before the config is written because the Host and Origin headers in the
    // tests have to name it. The extra origin below is configured with a trailing slash, while
    // CabinetRoutes sends it without one and expects it to match.
    port = testing::FreePort();
    // Linked, so nothing opens at start.
    testing::WriteAll(settings / "config.json",
                      "{\"uiPort\": " + std::to_string(port) +
                          ", \"server\": \"https://api.example\", \"secretToken\": \"s\","
                          " \"extraOrigins\": [\"http://localhost:5173/\"],"
                          " \"manifestUrl\": \"http://127.0.0.1:1/apps/zenvir-mostin.json\"}");
    // The suite's static pointer takes ownership here, and TearDownTestSuite() deletes it.
    program = testing::StartProgram(ZM_BINARY, {"-minimized"}, env).release();
    ASSERT_TRUE(program->WaitForStderr("страница настроек: http://127.0.0.1:" + std::to_string(port),
                                       testing::StartLimit(10s)))
        << program->Stderr();
    // The config written above has no uiToken, so the program adds it. It can be read once the log
    // line with the page's address has appeared.
    auto cfg = json::Parse(testing::ReadAll(settings / "config.json"));
    token = std::string(cfg->at("uiToken").as_string());
  }
  static void TearDownTestSuite() {
    // The program goes first, since its settings lie in the folder that home owns.
    delete program;
    delete home;
  }
  static std::string host() { return "127.0.0.1:" + std::to_string(port); }
  // Before the first opening there is no such file, and RefusalsHaveNoSideEffects expects an empty
  // list then.
  static std::vector<std::string> opened() {
    std::vector<std::string> lines;
    std::istringstream in(testing::ReadAll(home->Path() / "opened"));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  static inline testing::TempDir* home = nullptr;
  static inline testing::Process* program = nullptr;
  static inline int port = 0;
  static inline std::string token;
};

struct Case {
  std::string name;
  HttpCall call;
  int status;
  // Compared in both directions: a row that leaves it false also demands that the CORS header is
  // absent.
  bool cors = false;
};

// Sends the calls one after another, with the row's name in any failure.
void check(int port, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = Http(port, c.call);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Has("access-control-allow-origin"), c.cors);
    // The root page is exempt because its refusal is a page for a person, with a hint on how to
    // open the settings. Other refusals have this fixed body.
    if (r.status == 403 && !c.call.target.starts_with("/?") && c.call.target != "/") {
      EXPECT_EQ(r.body, "forbidden\n");
    }
  }
}

TEST_F(Guards, TokenGuardedRoutes) {
  std::string cookie = "tmp_token=" + token;
  // As long as the real token, so a comparison of lengths alone could not refuse it.
  std::string wrongSameLength(token.size(), 'a');
  check(port, {
      {"cookie on 127.0.0.1", {"GET", "/api/status", {{"Host", host()}, {"Cookie", cookie}}}, 200},
      {"X-Token header", {"GET", "/api/status", {{"Host", host()}, {"X-Token", token}}}, 200},
      {"another port on 127.0.0.1", {"GET", "/api/status", {{"Host", "127.0.0.1:1"}, {"Cookie", cookie}}}, 200},
      {"second cookie of the name is ignored",
       {"GET", "/api/status", {{"Host", host()}, {"Cookie", "tmp_token=x; tmp_token=" + token}}}, 403},
      {"localhost", {"GET", "/api/status", {{"Host", "localhost:" + std::to_string(port)}, {"Cookie", cookie}}}, 403},
      {"look-alike host", {"GET", "/api/status", {{"Host", "127.0.0.1.evil"}, {"Cookie", cookie}}}, 403},
      {"trailing dot", {"GET", "/api/status", {{"Host", "127.0.0.1."}, {"Cookie", cookie}}}, 403},
      {"no Host", {"GET", "/api/status", {{"Cookie", cookie}}}, 403},
      {"no token", {"GET", "/api/status", {{"Host", host()}}}, 403},
      {"wrong token, same length", {"GET", "/api/status", {{"Host", host()}, {"Cookie", "tmp_token=" + wrongSameLength}}}, 403},
      {"wrong token, other length", {"GET", "/api/status", {{"Host", host()}, {"X-Token", token + "0"}}}, 403},
      {"empty token", {"GET", "/api/log", {{"Host", host()}, {"X-Token", ""}}}, 403},
      {"GET on a POST route comes before the token", {"GET", "/api/support", {{"Host", host()}}}, 405},
      // Past the guard, the handler refuses the empty body.
      {"POST without Origin passes", {"POST", "/api/support", {{"Host", host()}, {"Cookie", cookie}}}, 400},
      {"POST from its own origin passes",
       {"POST", "/api/support", {{"Host", host()}, {"Cookie", cookie}, {"Origin", "http://" + host()}}}, 400},
      {"POST from origin null", {"POST", "/api/support", {{"Host", host()}, {"Cookie", cookie}, {"Origin", "null"}}}, 403},
      {"POST from a foreign page with the cookie",
       {"POST", "/api/support", {{"Host", host()}, {"Cookie", cookie}, {"Origin", "https://lk." + D}}}, 403},
      {"POST without token", {"POST", "/api/support", {{"Host", host()}}}, 403},
  });
}

// These routes take no token: the calling page's Origin and the Host decide. Unlike the /api
// routes, they accept localhost as a host too.
TEST_F(Guards, CabinetRoutes) {
  auto info = [&](std::string hostHeader, std::string origin) {
    HttpCall c{"GET", "/local/v1/info", {{"Host", hostHeader}}};
    // An empty origin leaves the header out altogether, which is not the same request as one with
    // an empty value.
    if (!origin.empty()) c.headers.emplace_back("Origin", origin);
    return c;
  };
  std::string lk = "https://lk." + D;
  // The origin has to match as a whole and in the same letter case: https, then lk or stage with a
  // number, then the domain, with no port. Even ":443" is refused, as browsers leave the default
  // port out of Origin. A 405 to a permitted origin keeps the CORS header, without which the
  // page's script could not read the answer.
  check(port, {
      {"cabinet origin", info(host(), lk), 200, true},
      {"localhost host", info("localhost:" + std::to_string(port), lk), 200, true},
      {"stage cabinet", info(host(), "https://stage2." + D), 200, true},
      {"extra origin", info(host(), "http://localhost:5173"), 200, true},
      {"extra origin in other letters", info(host(), "http://LOCALHOST:5173"), 403},
      {"upper-case host", info("LOCALHOST:" + std::to_string(port), lk), 403},
      {"foreign host", info("evil.example", lk), 403},
      {"no origin", info(host(), ""), 403},
      {"origin null", info(host(), "null"), 403},
      {"http cabinet", info(host(), "http://lk." + D), 403},
      {"explicit port", info(host(), lk + ":8443"), 403},
      {"explicit default port", info(host(), lk + ":443"), 403},
      {"look-alike suffix", info(host(), "https://lk." + D + ".evil.com"), 403},
      {"look-alike label", info(host(), "https://evil-lk." + D), 403},
      {"stage with letters", info(host(), "https://stagex." + D), 403},
      {"bare domain", info(host(), "https://" + D), 403},
      {"wrong method keeps CORS", {"POST", "/local/v1/info", {{"Host", host()}, {"Origin", lk}}}, 405, true},
      {"preflight from a foreign origin", {"OPTIONS", "/local/v1/open", {{"Host", host()}, {"Origin", "https://evil.example"}}}, 403},
  });
  HttpReply pre = Http(port, {"OPTIONS", "/local/v1/open", {{"Host", host()}, {"Origin", lk}}});
  EXPECT_EQ(pre.status, 204);
  // The header echoes the caller's origin instead of "*", so Vary has to tell caches that the
  // answer differs by Origin. The max age is in seconds: 600 lets a browser reuse the preflight
  // for ten minutes.
  EXPECT_EQ(pre.Header("access-control-allow-origin"), lk);
  EXPECT_EQ(pre.Header("access-control-allow-methods"), "POST, OPTIONS");
  EXPECT_EQ(pre.Header("access-control-allow-private-network"), "true");
  EXPECT_EQ(pre.Header("access-control-max-age"), "600");
  EXPECT_EQ(pre.Header("vary"), "Origin");
  HttpReply ok = Http(port, info(host(), lk));
  auto body = json::Parse(ok.body);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->at("app").as_string(), "zenvir-mostin");
  // The server in the fixture's config is under a reserved domain that does not resolve, so this
  // holds without the cabinet ever being reached.
  EXPECT_TRUE(body->at("link").at("connected").as_bool());
}

// A right token in the address is exchanged for a cookie and the browser is sent on to "/", which
// takes the token out of the address bar. HttpOnly keeps the cookie from scripts, and
// SameSite=Strict keeps it out of requests that other sites start.
TEST_F(Guards, TokenToCookieExchange) {
  HttpReply r = Http(port, {"GET", "/?t=" + token, {{"Host", host()}}});
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.Header("location"), "/");
  EXPECT_EQ(r.Header("set-cookie"), "tmp_token=" + token + "; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(r.Header("x-frame-options"), "DENY");

  // Opened from the program's file, a cross-site navigation: a browser would
  // not send the strict cookie along a redirect, so the page sends it on.
  HttpReply fromFile = Http(port, {"GET", "/?t=" + token, {{"Host", host()}, {"Sec-Fetch-Site", "cross-site"}}});
  EXPECT_EQ(fromFile.status, 200);
  EXPECT_EQ(fromFile.Header("set-cookie"), "tmp_token=" + token + "; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_NE(fromFile.body.find("<meta http-equiv=refresh content=\"0;url=/\">"), std::string::npos) << fromFile.body;
  EXPECT_EQ(fromFile.Header("x-frame-options"), "DENY");
  // Browsers send "none" when the user opens an address directly. The cookie survives a redirect
  // then, so the plain 302 is enough.
  HttpReply typed = Http(port, {"GET", "/?t=" + token, {{"Host", host()}, {"Sec-Fetch-Site", "none"}}});
  EXPECT_EQ(typed.status, 302);

  // The token is right but the host is not. A cookie set here would belong to localhost, where the
  // /api routes refuse the host anyway.
  HttpReply viaLocalhost = Http(port, {"GET", "/?t=" + token, {{"Host", "localhost:" + std::to_string(port)}}});
  EXPECT_EQ(viaLocalhost.status, 403);
  EXPECT_FALSE(viaLocalhost.Has("set-cookie"));
  EXPECT_NE(viaLocalhost.body.find("Откройте страницу настроек из меню значка"), std::string::npos);

  HttpReply wrong = Http(port, {"GET", "/?t=" + std::string(token.size(), '0'), {{"Host", host()}}});
  EXPECT_EQ(wrong.status, 403);
  EXPECT_FALSE(wrong.Has("set-cookie"));

  HttpReply page = Http(port, {"GET", "/", {{"Host", host()}, {"Cookie", "tmp_token=" + token}}});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("content-type"), "text/html; charset=utf-8");
  // The page itself runs only its own script and style.
  EXPECT_EQ(page.Header("content-security-policy"),
            "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
            "base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  // The refusal page gets the shorter policy, which just forbids framing.
  EXPECT_EQ(wrong.Header("content-security-policy"), "frame-ancestors 'none'");

  // Sent with a valid cookie, so the 404 is about the path and not a refusal. The protective
  // headers are expected on it as well.
  HttpReply unknown = Http(port, {"GET", "/anything", {{"Host", host()}, {"Cookie", "tmp_token=" + token}}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "404 page not found\n");
  EXPECT_EQ(unknown.Header("x-frame-options"), "DENY");
  EXPECT_EQ(unknown.Header("x-content-type-options"), "nosniff");

  // The static files need neither a token nor a proper Host.
  for (const char* f : {"/static/app.css", "/static/app.js", "/favicon.ico"})
    EXPECT_EQ(Http(port, {"GET", f, {{"Host", "anything"}}}).status, 200) << f;
}

TEST_F(Guards, RefusalsHaveNoSideEffects) {
  std::string lk = "https://lk." + D;
  // Each of these three breaks a single rule: the origin, then the host, then the method. The rest
  // of the request is in order, so that rule alone must stop it.
  EXPECT_EQ(Http(port, {"POST", "/local/v1/open", {{"Host", host()}, {"Origin", "https://evil.example"}}, "{}"}).status, 403);
  EXPECT_EQ(Http(port, {"POST", "/local/v1/open", {{"Host", "evil.example"}, {"Origin", lk}}, "{}"}).status, 403);
  EXPECT_EQ(Http(port, {"GET", "/local/v1/open", {{"Host", host()}, {"Origin", lk}}}).status, 405);
  EXPECT_TRUE(opened().empty());
  // The refusals did not count as an opening: the first real one goes through.
  HttpReply first = Http(port, {"POST", "/local/v1/open", {{"Host", host()}, {"Origin", lk}}, R"({"tab":"printers"})"});
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, "{\"ok\":true}\n");
  // An identical request straight after a successful one is turned away by the rate limit.
  HttpReply again = Http(port, {"POST", "/local/v1/open", {{"Host", host()}, {"Origin", lk}}, R"({"tab":"printers"})"});
  EXPECT_EQ(again.status, 429);
  // The stub runs as a process of its own and may write its line after the answer has arrived, so
  // wait up to 200 × 10 ms = 2 s.
  for (int i = 0; i < 200 && opened().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(opened().size(), 1u);
  // The browser is handed a page file that leads to the address, not the address itself. A command
  // line can be read by other processes, so the token must not appear in it.
  EXPECT_EQ(testing::PageFileTarget(opened()[0]), "http://" + host() + "/?t=" + token + "#printers");
  EXPECT_EQ(opened()[0].find(token), std::string::npos);
  // 400 and not 429, although an opening has just gone through: a tab that does not exist is
  // refused before the rate limit speaks.
  HttpReply badTab = Http(port, {"POST", "/local/v1/open", {{"Host", host()}, {"Origin", lk}}, R"({"tab":"x"})"});
  EXPECT_EQ(badTab.status, 400);
  EXPECT_EQ(badTab.body, "{\"error\":\"нет такой вкладки\",\"ok\":false}\n");
}

// Hundreds of callers that connect and say nothing, or never send the body
// they announce, do not use up the program's descriptors, and the page is
// answered meanwhile.
TEST_F(Guards, CallersThatNeverFinishTheirRequestsDoNotTakeThePage) {
  // Counts the entries in the process's fd folder, one for each open descriptor.
  auto descriptors = [] {
    auto fds = std::filesystem::directory_iterator("/proc/" + std::to_string(program->Pid()) + "/fd");
    return std::distance(fds, {});
  };
  // In Wine the sockets are held by Wine's server, not by the program.
  const auto before = testing::InWine() ? 0 : descriptors();
  // Holds 300 silent connections, 20 unfinished requests and the refused one, 321 in all. They
  // must stay open until the measurements are done, or the load would be gone.
  std::vector<int> held;
  for (int i = 0; i < 300; ++i) held.push_back(testing::ConnectTo(port));
  // It carries the right host and token, so the guard has no reason to refuse it and the program
  // is left waiting for 1000 bytes that are never sent.
  const std::string unfinished = "POST /api/support HTTP/1.1\r\nHost: " + host() + "\r\nCookie: tmp_token=" + token +
                                 "\r\nContent-Length: 1000\r\n\r\n";
  for (int i = 0; i < 20; ++i) {
    held.push_back(testing::ConnectTo(port));
    testing::SendRaw(held.back(), unfinished, 0ms);
  }
  // Refused anyway: answered from the head, the body not waited for.
  const int refused = testing::ConnectTo(port);
  // Kept with the others so that the loop below closes it too.
  held.push_back(refused);
  auto r = testing::FirstAnswer(refused, "POST /api/support HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 1000\r\n\r\n", 2s);
  EXPECT_EQ(r.Status(), 403) << r.bytes;

  const auto begun = std::chrono::steady_clock::now();
  HttpReply page = Http(port, {"GET", "/api/status", {{"Host", host()}, {"Cookie", "tmp_token=" + token}}});
  EXPECT_EQ(page.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
  if (!testing::InWine()) {
    // 128 is the number of open connections that the log line below names, and 8 is slack for
    // other descriptors. With 321 connections held, a program without a limit would go far beyond
    // this.
    EXPECT_LE(descriptors(), before + 128 + 8) << "descriptors before: " << before;
  }
  for (int fd : held) ::close(fd);

  // Said in the log, not once per caller.
  const std::string log = program->Stderr();
  size_t lines = 0;
  // Counts the occurrences by searching on from one byte past the last hit. Several lines are
  // tolerated, one per caller is not.
  for (size_t at = log.find("страница настроек: открыто соединений: 128"); at != std::string::npos;
       at = log.find("страница настроек: открыто соединений: 128", at + 1))
    ++lines;
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 5u) << log;
}

}  // namespace
}  // namespace zm
