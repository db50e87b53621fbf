// The built program checking for updates against the update server stand-in:
// a forged, broken or unwanted update never touches the program file, and a
// good one replaces it and starts the new file in place of the old process.
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "update-server/server.hpp"

namespace zm {
namespace {

using namespace std::chrono_literals;
using testing::Program;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;
namespace fs = std::filesystem;

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Whether two files hold the same bytes, read a piece at a time (a program
// built for the sanitizers is hundreds of megabytes).
bool sameBytes(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> p(1 << 20), q(1 << 20);
  while (x && y) {
    x.read(p.data(), static_cast<std::streamsize>(p.size()));
    y.read(q.data(), static_cast<std::streamsize>(q.size()));
    if (x.gcount() != y.gcount() || !std::equal(p.begin(), p.begin() + x.gcount(), q.begin())) return false;
  }
  return x.eof() && y.eof();
}

struct FileID {
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  bool operator==(const FileID& o) const {
    return ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

FileID idOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return {st.st_ino, st.st_size, st.st_mtim};
}

// The program runs from a copy of its own in a folder of the test.
class Update : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(ZM_BINARY, program);
    fs::permissions(program, fs::perms(0755));
    installed = idOf(program);
    // What a refused update offers need not run.
    server.Set({.File = newer});
  }

  void start() { app = std::make_unique<Program>(program, json::Object{{"manifestUrl", server.ManifestURL()}}); }

  struct Answer {
    int status = 0;
    std::string text;  // the message, or the error
  };
  Answer check() {
    auto reply = app->Page("POST", "/api/update");
    auto v = json::Parse(reply.body);
    if (!v || !v->is_object()) return {reply.status, "not JSON: " + reply.body};
    const json::Object& o = v->as_object();
    const json::Value* text = o.if_contains(reply.status == 200 ? "message" : "error");
    return {reply.status, text && text->is_string() ? std::string(text->as_string()) : reply.body};
  }

  // The program file as it was (neither replaced nor written to), and nothing left beside it.
  void expectUntouched(const std::string& why) {
    EXPECT_TRUE(idOf(program) == installed) << why;
    for (const char* suffix : {".old", ".new"})
      EXPECT_FALSE(fs::exists(fs::path(program.string() + suffix))) << why << " " << suffix;
  }

  TempDir bin;
  fs::path program = bin / "zenvir-mostin";
  FileID installed;
  std::string newer = "\x7f" "ELF новая версия, которую не запустят";
  updatesim::Server server{ReadAll(ZM_TEST_SIGNING_KEY)};
  std::unique_ptr<Program> app;
};

TEST_F(Update, RefusedUpdatesLeaveTheProgramFileAlone) {
  start();
  const std::string okLatest = "У вас последняя версия 1.5.0";
  struct Case {
    const char* fault;
    const char* version;
    int status;
    std::string text;  // the answer begins with it
    int downloads;
  } cases[] = {
      {"checksum", "1.6.0", 502, "контрольная сумма обновления не совпадает", 1},
      {"size", "1.6.0", 502, "размер обновления не совпадает", 1},
      {"unsigned", "1.6.0", 502, "обновление не подписано", 1},
      {"short-signature", "1.6.0", 502, "подпись обновления повреждена", 1},
      {"other-key", "1.6.0", 502, "подпись обновления неверна", 1},
      {"signed-file", "1.6.0", 502, "подпись обновления неверна", 1},
      {"huge-manifest", "1.6.0", 502, "манифест обновлений повреждён: ", 0},
      {"huge-body", "1.6.0", 502, "контрольная сумма обновления не совпадает", 1},
      {"no-sha256", "1.4.0", 502, "в манифесте нет версии, ссылки или суммы", 0},
      {"", "v1.5.0-rc1", 200, okLatest, 0},
      // Newer by number, not by text: the download is tried (and refused here).
      {"download-404", "1.10.0", 502, "скачивание обновления: 404 Not Found", 1},
      {"half", "1.6.0", 502, "не удалось получить данные от 127.0.0.1:", 1},
      {"html", "1.6.0", 502, "манифест обновлений повреждён: ", 0},
      {"redirect", "1.6.0", 502, "манифест обновлений: 302 Found", 0},
      {"download-redirect", "1.6.0", 502, "скачивание обновления: 302 Found", 1},
  };
  for (const auto& c : cases) {
    std::string name = std::string(c.fault) + " " + c.version;
    int downloads = server.Downloads();
    size_t requests = server.Targets().size();
    ASSERT_TRUE(server.Set({.Version = c.version, .File = newer, .Fault = c.fault})) << name;
    auto answer = check();
    EXPECT_EQ(answer.status, c.status) << name;
    EXPECT_TRUE(answer.text.starts_with(c.text)) << name << ": " << answer.text;
    EXPECT_EQ(server.Downloads() - downloads, c.downloads) << name;
    // Redirects are answers, not directions.
    auto targets = server.Targets();
    EXPECT_EQ(targets.size() - requests, 1u + c.downloads) << name;
    expectUntouched(name);
  }
  EXPECT_TRUE(sameBytes(program, ZM_BINARY));
}

TEST_F(Update, ChecksAtOnceMakeOneDownload) {
  start();
  server.Set({.File = newer, .Fault = "checksum", .DownloadDelay = 1500ms});
  auto first = std::async(std::launch::async, [&] { return check(); });
  std::this_thread::sleep_for(300ms);  // the first one is downloading
  auto second = check();
  auto firstAnswer = first.get();
  for (const auto& a : {firstAnswer, second}) {
    EXPECT_EQ(a.status, 502);
    EXPECT_EQ(a.text, "контрольная сумма обновления не совпадает");
  }
  EXPECT_EQ(server.ManifestRequests(), 1);
  EXPECT_EQ(server.Downloads(), 1);
  expectUntouched("at once");
  EXPECT_TRUE(sameBytes(program, ZM_BINARY));
}

TEST_F(Update, AProgramFileTheUserCannotWriteIsLeftToThePackageManager) {
  start();
  fs::permissions(program, fs::perms(0555));
  auto answer = check();
  EXPECT_EQ(answer.status, 502);
  EXPECT_EQ(answer.text, "нет права заменить файл программы " + program.string() +
                             ": Мостин установлен пакетом системы, его обновляет менеджер пакетов");
  EXPECT_EQ(server.Downloads(), 0);
  expectUntouched("read-only");
  EXPECT_TRUE(sameBytes(program, ZM_BINARY));
  EXPECT_EQ(fs::status(program).permissions(), fs::perms(0555));
}

// The program itself without its symbols (the sanitizers' build is hundreds
// of megabytes), with a few bytes after its end that it never reads.
std::string runnableNewer(const TempDir& dir) {
  fs::path stripped = dir / "stripped";
  testing::Process strip("/usr/bin/objcopy", {"--strip-all", ZM_BINARY, stripped.string()},
                         testing::IsolatedEnv(dir.Path()));
  EXPECT_EQ(strip.Wait(std::chrono::seconds(60)), 0) << strip.Stderr();
  return ReadAll(stripped) + "\n# 1.6.0\n";
}

TEST_F(Update, AGoodUpdateReplacesTheFileAndRestartsIt) {
  newer = runnableNewer(bin);
  if (newer.size() > (200u << 20)) GTEST_SKIP() << "this build of the program is larger than any update may be";
  server.Set({.File = newer});
  start();
  auto before = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  auto answer = check();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.text, "Обновление до 1.6.0 установлено, Мостин перезапускается");
  EXPECT_TRUE(ReadAll(program) == newer);
  EXPECT_EQ(fs::status(program).permissions(), fs::perms(0755));
  auto targets = server.Targets();
  ASSERT_EQ(targets.size(), 2u);
  int64_t asked = std::stoll(targets[0].substr(targets[0].find("?t=") + 3));
  EXPECT_GE(asked, before.count()) << targets[0];
  EXPECT_LE(asked, before.count() + 60) << targets[0];
  EXPECT_EQ(targets[1], "/download/zenvir-mostin?v=1.6.0");

  // The same process now runs the new file, started with "--restarted", and
  // that start removed the copy of the old one.
  auto& proc = app->Proc();
  std::string page = "страница настроек: http://127.0.0.1:" + std::to_string(app->Port());
  ASSERT_TRUE(eventually([&] { return count(proc.Stderr(), page) == 2; })) << proc.Stderr();
  std::string cmdline = ReadAll("/proc/" + std::to_string(proc.Pid()) + "/cmdline");
  EXPECT_EQ(cmdline, program.string() + '\0' + "--restarted" + '\0');
  EXPECT_TRUE(eventually([&] { return !fs::exists(program.string() + ".old"); }));
  std::string log = proc.Stderr();
  EXPECT_LT(log.find("установлено обновление 1.6.0, перезапуск"), log.rfind("Зенвир Мостин 1.5.0 запущен"));
  // The new copy serves the page on the same port, with a token of its own.
  std::string token(app->Config().at("uiToken").as_string());
  auto status = testing::Http(
      app->Port(),
      {"GET", "/api/status", {{"Host", "127.0.0.1:" + std::to_string(app->Port())}, {"Cookie", "tmp_token=" + token}}});
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(app->Quit(), 0);
}

}  // namespace
}  // namespace zm

namespace zm {
namespace {

// The packaging step's guard: a program that trusts the test key is not shipped.
TEST(ReleaseKey, AProgramWithTheTestKeyIsRefused) {
  TempDir home;
  auto guard = [&](const std::string& file) {
    testing::Process p("/bin/bash", {ZM_SOURCE_DIR "/scripts/check-release-key.sh", file},
                       testing::IsolatedEnv(home.Path()));
    return p.Wait(std::chrono::seconds(30)).value_or(-1);
  };
  EXPECT_EQ(guard(ZM_BINARY), 1);
  WriteAll(home / "other", "a program built with another key");
  EXPECT_EQ(guard((home / "other").string()), 0);
}

}  // namespace
}  // namespace zm
