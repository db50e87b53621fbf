/*
 * Runs update checks against a scripted HTTP client and a program file in a temporary directory. A
 * check fetches the manifest, downloads the file it points to, verifies it, swaps it in for the
 * program and schedules a restart; the tests follow this through the requested URLs, the log, the
 * files and the answer. Checks run on one io_context driven by the test itself, so polling it
 * leaves a check parked at a known point. The loop tests replace both the sleep and the check, so
 * no real time passes there.
 */
#include <filesystem>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/encoding.hpp"
#include "core/json.hpp"
#include "core/waiters.hpp"
#include "fixtures.hpp"
#include "support/coro.hpp"
#include "support/temp_dir.hpp"
#include "update-server/sign.hpp"
#include "update/check.hpp"
#include "update/update.hpp"

namespace zm::update {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zm::testing::ReadAll;
using zm::testing::RunCoro;
using zm::testing::TempDir;
using zm::testing::WriteAll;

constexpr std::string_view kManifestURL = "https://update.example.test/apps/zenvir-mostin.json";
constexpr std::string_view kDownloadURL = "https://update.example.test/download";

// Answers by address without the query; a download can be held back.
class FakeHTTP : public net::HTTPClient {
 public:
  asio::awaitable<Result<net::HTTPResponse>> Do(net::HTTPRequest req, ScopePtr) override {
    // Recorded before any waiting, with the query, so a download that is still held back already
    // counts as a request.
    urls.push_back(req.URL);
    std::string path = req.URL.substr(0, req.URL.find('?'));
    if (path == kDownloadURL && hold) co_await hold->Wait();
    auto it = answers.find(path);
    // An address that was never served acts like an unreachable host, so a test can leave out
    // answers it does not need.
    if (it == answers.end()) co_return Fail(Error("dial tcp: connection refused"));
    net::HTTPResponse resp = it->second;
    // A body over the caller's limit is cut silently, without an error.
    if (resp.Body.size() > req.MaxBody) resp.Body.resize(req.MaxBody);
    co_return resp;
  }

  void Serve(std::string_view path, int status, std::string body, std::string reason = "") {
    answers[std::string(path)] =
        net::HTTPResponse{.Status = status, .Reason = std::move(reason), .Body = std::move(body)};
  }

  std::map<std::string, net::HTTPResponse> answers;
  std::vector<std::string> urls;
  // Null means that downloads are answered at once. A test that sets it must open it later, or the
  // check never gets past its download.
  std::shared_ptr<Waiters> hold;
};

// A manifest for file, signed with the test key.
std::string manifestFor(std::string_view version, std::string_view file) {
  // The signature covers the raw 32-byte digest, while the sha256 field carries the same digest in
  // hex. Serving a different file under this manifest therefore fails on the checksum.
  std::string digest = testing::Sha256(file);
  auto sig = updatesim::Sign(testing::TestKey(), digest);
  return json::Write(json::Object{{"version", version},
                                  {"url", kDownloadURL},
                                  {"size", static_cast<int64_t>(file.size())},
                                  {"sha256", HexEncode(digest)},
                                  {"signature", Base64Encode(*sig)}});
}

// An updater with its surroundings: a program file, a fixed clock, captured logs and a restart
// that fails. The callbacks capture this, so a Rig must stay where it was built and not be copied
// or moved. The io_context is declared first and so destroyed last, after the updater that uses
// its executor.
struct Rig {
  Rig() {
    WriteAll(program, "старая версия");
    fs::permissions(program, fs::perms(0755));
    CheckOptions o;
    o.ManifestURL = [] { return std::string(kManifestURL); };
    o.Logger = std::make_shared<Logger>([this](std::string_view m) { logs.emplace_back(m); });
    o.Executor = ioc.get_executor();
    o.NewHTTP = [this] { return http; };
    o.ProgramPath = [this]() -> Result<fs::path> { return program; };
    // A failing restart lets the test process live on, so a test can count the attempts and look
    // at what the updater does afterwards.
    o.Restart = [this]() -> Result<void> {
      ++restarts;
      return Fail(Error("exec: permission denied"));
    };
    // Short enough for the restart timer to run out within the test.
    o.RestartDelay = 1ms;
    // A fixed time makes the manifest's query predictable: t=1765800000.
    o.Now = [] { return Time(std::chrono::seconds(1765800000)); };
    updater = Updater::Make(std::move(o));
  }
  Result<std::string> Check() { return RunCoro(ioc, updater->Check(Scope::Make())); }

  asio::io_context ioc;
  TempDir dir;
  fs::path program = dir / "zenvir-mostin";
  std::shared_ptr<FakeHTTP> http = std::make_shared<FakeHTTP>();
  std::vector<std::string> logs;
  int restarts = 0;
  std::shared_ptr<Updater> updater;
};

// Covers an HTTP error with and without a reason phrase (an empty one is filled in from the
// status), a body that is not JSON, a size given as a string, and a missing checksum or version.
// The wanted texts are prefixes, because parser details may follow them.
TEST(Fetch, AnswersThatAreNotAManifest) {
  struct Case {
    int status;
    std::string reason, body, want;
  } cases[] = {
      {404, "Not Found", "нет", "манифест обновлений: 404 Not Found"},
      {503, "", "", "манифест обновлений: 503 Service Unavailable"},
      {200, "OK", "<html></html>", "манифест обновлений повреждён: "},
      {200, "OK", R"({"version":"1.6.0","url":"u","sha256":"ab","size":"10"})", "манифест обновлений повреждён: "},
      {200, "OK", R"({"version":"1.6.0","url":"u"})", "в манифесте нет версии, ссылки или суммы"},
      {200, "OK", R"({"url":"u","sha256":"ab"})", "в манифесте нет версии, ссылки или суммы"},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.http->Serve(kManifestURL, c.status, c.body, c.reason);
    auto r = rig.Check();
    ASSERT_FALSE(r) << c.body;
    EXPECT_TRUE(r.error().Text().starts_with(c.want)) << r.error().Text();
    // Only the manifest was requested: a bad one never leads to a download.
    EXPECT_EQ(rig.http->urls.size(), 1u);
  }
}

TEST(Fetch, TheQueryDefeatsCachesAndKeepsAGivenOne) {
  asio::io_context ioc;
  auto http = std::make_shared<FakeHTTP>();
  // The extra 900 ms must be dropped, not rounded up, so t stays 1765800000. No address is served,
  // so both fetches fail; only the URLs they asked for matter here.
  NowFunc now = [] { return Time(std::chrono::seconds(1765800000) + 900ms); };
  (void)RunCoro(ioc, Fetch(nullptr, http, std::string(kManifestURL), now));
  (void)RunCoro(ioc, Fetch(nullptr, http, "https://u.test/m.json?channel=beta", now));
  EXPECT_EQ(http->urls, (std::vector<std::string>{std::string(kManifestURL) + "?t=1765800000",
                                                  "https://u.test/m.json?channel=beta&t=1765800000"}));
}

TEST(Check, InstallsOnceAndRestartsAfterTheAnswer) {
  Rig rig;
  const std::string file = "новая версия";
  rig.http->Serve(kManifestURL, 200, manifestFor("1.6.0", file));
  rig.http->Serve(kDownloadURL, 200, file);
  auto r = rig.Check();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "Обновление до 1.6.0 установлено, Мостин перезапускается");
  EXPECT_EQ(ReadAll(rig.program), file);
  EXPECT_EQ(ReadAll(rig.dir / "zenvir-mostin.old"), "старая версия");
  EXPECT_EQ(rig.http->urls, (std::vector<std::string>{std::string(kManifestURL) + "?t=1765800000",
                                                      std::string(kDownloadURL) + "?v=1.6.0"}));
  EXPECT_EQ(rig.restarts, 1);  // the timer ran out while RunCoro drained the loop
  // The restart failed: this copy runs on, says so, and installs nothing twice.
  EXPECT_EQ(rig.logs, (std::vector<std::string>{"установлено обновление 1.6.0, перезапуск",
                                                "перезапуск после обновления не удался: exec: permission denied"}));
  // The same answer with the request count still at two: after an installation the updater repeats
  // its result without fetching the manifest again.
  EXPECT_EQ(*rig.Check(), "Обновление до 1.6.0 установлено, Мостин перезапускается");
  EXPECT_EQ(rig.http->urls.size(), 2u);
  EXPECT_EQ(ReadAll(rig.dir / "zenvir-mostin.old"), "старая версия");
}

// The manifest is still fetched, but the missing program file is noticed before the download, so
// one request is made. The error has to match ErrMoved and also name the path where the program
// was expected.
TEST(Check, AMovedProgramFileIsNotWorthADownload) {
  Rig rig;
  rig.http->Serve(kManifestURL, 200, manifestFor("1.6.0", "новая"));
  fs::rename(rig.program, rig.dir / "moved");
  auto r = rig.Check();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrMoved));
  EXPECT_EQ(r.error().Text(), "файл программы перенесли или переименовали после запуска (" + rig.program.string() +
                                  "): закройте Мостин и запустите его из новой папки — обновление установится само");
  EXPECT_EQ(rig.http->urls.size(), 1u);
}

// The manifest is signed for one text and the server sends another of the same length, so the
// checksum is what gives it away. Both callers must get that one failure, and the program file
// must stay as it was.
TEST(Check, ChecksAtOnceShareOneDownloadAndItsAnswer) {
  Rig rig;
  rig.http->Serve(kManifestURL, 200, manifestFor("1.6.0", "подписанная"));
  rig.http->Serve(kDownloadURL, 200, "подменённая");
  rig.http->hold = std::make_shared<Waiters>();
  std::vector<Result<std::string>> answers;
  auto keep = [&](std::exception_ptr, Result<std::string> r) { answers.push_back(std::move(r)); };
  asio::co_spawn(rig.ioc, rig.updater->Check(Scope::Make()), keep);
  asio::co_spawn(rig.ioc, rig.updater->Check(Scope::Make()), keep);
  // Runs whatever is ready without blocking: the first check gets as far as the held download and
  // the second joins it, so neither has answered yet.
  rig.ioc.poll();
  EXPECT_TRUE(answers.empty());
  rig.http->hold->Open();
  rig.ioc.run();
  ASSERT_EQ(answers.size(), 2u);
  for (const auto& a : answers) EXPECT_EQ(a ? "" : a.error().Text(), "контрольная сумма обновления не совпадает");
  EXPECT_EQ(rig.http->urls.size(), 2u);  // one manifest, one download
  EXPECT_EQ(ReadAll(rig.program), "старая версия");
  // The next check is a check of its own.
  (void)rig.Check();
  // Two more requests, four in all: a failed check is not remembered, unlike a finished
  // installation.
  EXPECT_EQ(rig.http->urls.size(), 4u);
}

// The first check holds the shared download while the second waits for its result. Cancelling the
// second one's scope must end that wait with the scope's own error, before the download is
// released.
TEST(Check, AWaitingCheckEndsWithItsOwnScope) {
  Rig rig;
  rig.http->Serve(kManifestURL, 200, manifestFor("1.6.0", "x"));
  rig.http->hold = std::make_shared<Waiters>();
  std::optional<Result<std::string>> second;
  asio::co_spawn(rig.ioc, rig.updater->Check(Scope::Make()), asio::detached);
  auto scope = Scope::Make();
  asio::co_spawn(rig.ioc, rig.updater->Check(scope),
                 [&](std::exception_ptr, Result<std::string> r) { second = std::move(r); });
  rig.ioc.poll();
  scope->Cancel(ErrDeadlineExceeded);
  rig.ioc.poll();
  ASSERT_TRUE(second);
  EXPECT_TRUE(!*second && second->error().Is(ErrDeadlineExceeded));
  // Lets the first check run to its end before the Rig is destroyed. Its download address is not
  // served, so it ends with a refused connection, which nobody looks at.
  rig.http->hold->Open();
  rig.ioc.run();
}

TEST(Loop, FirstCheckAfterThirtySecondsThenHourly) {
  asio::io_context ioc;
  auto scope = Scope::Make();
  std::vector<Duration> sleeps;
  // The fourth sleep is where the program stops.
  SleepFunc sleep = [&](ScopePtr s, Duration d) -> asio::awaitable<bool> {
    sleeps.push_back(d);
    if (sleeps.size() == 4) s->Cancel();
    co_return !s->IsCancelled();
  };
  // A failure, a message and an empty answer, one for each check. The failure must not end the
  // loop, and the empty answer is not logged, which is why three checks leave two log lines. A
  // fourth check would make at() throw.
  std::vector<Result<std::string>> answers{Fail(Error("манифест обновлений: 404 Not Found")),
                                           std::string("У вас последняя версия 1.5.0"), std::string()};
  size_t checks = 0;
  CheckFunc check = [&](ScopePtr) -> asio::awaitable<Result<std::string>> { co_return answers.at(checks++); };
  std::vector<std::string> logs;
  auto logger = std::make_shared<Logger>([&](std::string_view m) { logs.emplace_back(m); });
  RunCoro(ioc, updateLoop(scope, logger, check, sleep));
  EXPECT_EQ(sleeps, (std::vector<Duration>{30s, 1h, 1h, 1h}));
  EXPECT_EQ(checks, 3u);
  EXPECT_EQ(logs, (std::vector<std::string>{"проверка обновлений: манифест обновлений: 404 Not Found",
                                            "проверка обновлений: У вас последняя версия 1.5.0"}));
}

// The first sleep is interrupted, so the loop has to leave without calling check even once.
TEST(Loop, NoCheckWhenStoppedBeforeTheFirst) {
  asio::io_context ioc;
  auto scope = Scope::Make();
  SleepFunc sleep = [](ScopePtr s, Duration) -> asio::awaitable<bool> {
    s->Cancel();
    co_return false;
  };
  bool checked = false;
  CheckFunc check = [&](ScopePtr) -> asio::awaitable<Result<std::string>> {
    checked = true;
    co_return std::string();
  };
  RunCoro(ioc, updateLoop(scope, std::make_shared<Logger>(nullptr), check, sleep));
  EXPECT_FALSE(checked);
}

}  // namespace
}  // namespace zm::update
