// The built program run as a user would run it, each test in its own home.
#include <signal.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <regex>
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
using testing::IsolatedEnv;
using testing::Process;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

class Program : public ::testing::Test {
 protected:
  // An unlinked copy opens its page even minimized: never the machine's browser.
  Program() : env(testing::ProgramEnv(home.Path())) { stubBrowser(); }

  std::unique_ptr<Process> start(std::vector<std::string> args = {}) {
    return testing::StartProgram(ZM_BINARY, std::move(args), env);
  }
  std::filesystem::path settings() { return testing::SettingsFolder(home.Path()); }
  json::Value config() { return *json::Parse(ReadAll(settings() / "config.json")); }
  // An xdg-open that records what it was asked to open.
  void stubBrowser() {
    std::filesystem::create_directories(home / "bin");
    WriteAll(home / "bin" / "xdg-open", "#!/bin/sh\necho \"$*\" >> \"$HOME/opened\"\n");
    ::chmod((home / "bin" / "xdg-open").c_str(), 0755);
  }
  // The addresses opened so far, once there are at least n of them.
  std::vector<std::string> opened(size_t n) {
    std::vector<std::string> lines;
    for (int i = 0; i < 500; ++i) {
      lines.clear();
      std::istringstream in(ReadAll(home / "opened"));
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      if (lines.size() >= n) break;
      std::this_thread::sleep_for(10ms);
    }
    return lines;
  }
  void waitStarted(Process& p) { ASSERT_TRUE(p.WaitForStderr(" запущен (", testing::StartLimit(5s))) << p.Stderr(); }

  TempDir home;
  std::map<std::string, std::string> env;
};

TEST_F(Program, VersionPrintsOnlyTheVersionAndTouchesNothing) {
  for (const char* flag : {"-version", "--version"}) {
    auto p = start({flag});
    EXPECT_EQ(p->Wait(testing::StartLimit(5s)), 0);
    EXPECT_EQ(p->Stdout(), "1.5.0\n");
    EXPECT_EQ(p->Stderr(), "");
  }
  EXPECT_TRUE(std::filesystem::is_empty(settings().parent_path()));
  EXPECT_TRUE(std::filesystem::is_empty(home / "run"));
}

TEST_F(Program, UnknownFlagPrintsUsageAndExitsTwo) {
  auto p = start({"--verbose"});
  EXPECT_EQ(p->Wait(testing::StartLimit(5s)), 2);
  EXPECT_NE(p->Stderr().find("  -minimized\n"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(settings().parent_path()));
}

TEST_F(Program, FirstStartCreatesConfigAndStopsCleanlyOnSigterm) {
  auto p = start({"-minimized"});
  waitStarted(*p);
  const std::string os = testing::InWine() ? "windows/amd64" : "linux/(amd64|arm64)";
  EXPECT_TRUE(std::regex_search(p->Stderr(), std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Зенвир Мостин 1\.5\.0 запущен \()" + os + R"(\)\n)")))
      << p->Stderr();
  auto cfg = config().as_object();
  EXPECT_EQ(cfg.at("deviceId").as_string().size(), 32u);
  EXPECT_EQ(cfg.at("uiToken").as_string().size(), 48u);
  EXPECT_EQ(cfg.at("pollSeconds").as_int64(), 2);
  EXPECT_EQ(cfg.at("uiPort").as_int64(), 38111);
  EXPECT_TRUE(cfg.at("profiles").as_object().empty());
  for (const char* k : {"hidden", "included", "network", "scales"}) EXPECT_TRUE(cfg.at(k).is_null()) << k;
  // Windows guards the folder with its owner and ACL, which Wine does not keep.
  if (!testing::InWine()) {
    EXPECT_EQ(std::filesystem::status(settings()).permissions(), std::filesystem::perms::owner_all);
  }

  testing::AskToQuit(*p);
  EXPECT_EQ(p->Wait(5s), 0);
  std::string log = ReadAll(settings() / "zenvir-mostin.log");
  EXPECT_TRUE(log.ends_with(" Мостин остановлен пользователем\n")) << log;
  EXPECT_EQ(log, p->Stderr());
}

TEST_F(Program, EachStartRotatesTheToken) {
  auto p = start({"-minimized"});
  waitStarted(*p);
  std::string first(config().at("uiToken").as_string());
  p->Signal(SIGINT);
  EXPECT_EQ(p->Wait(5s), 0);
  p = start({"-minimized"});
  waitStarted(*p);
  EXPECT_NE(std::string(config().at("uiToken").as_string()), first);
}

TEST_F(Program, DamagedConfigStopsWithoutLogging) {
  std::filesystem::create_directories(settings());
  WriteAll(settings() / "config.json", "{broken");
  auto p = start();
  EXPECT_EQ(p->Wait(testing::StartLimit(5s)), 1);
  EXPECT_TRUE(p->Stderr().starts_with("config.json повреждён: ")) << p->Stderr();
  EXPECT_EQ(ReadAll(settings() / "config.json"), "{broken");
  EXPECT_FALSE(std::filesystem::exists(settings() / "zenvir-mostin.log"));
}

TEST_F(Program, SecondCopyOpensTheFirstCopysPage) {
  stubBrowser();
  auto first = start({"-minimized"});
  waitStarted(*first);
  // An unlinked computer shows its page at start even when minimized.
  ASSERT_EQ(opened(1).size(), 1u);
  EXPECT_TRUE(testing::PageFileTarget(opened(1)[0]).starts_with("http://127.0.0.1:")) << opened(1)[0];
  auto second = start();
  EXPECT_EQ(second->Wait(testing::StartLimit(5s)), 0);
  auto lines = opened(2);
  ASSERT_EQ(lines.size(), 2u);
  // The browser gets a file of this user's alone that leads to the page: a
  // program's arguments are open to every user of the computer.
  const std::string token(config().at("uiToken").as_string());
  for (const auto& l : lines) EXPECT_EQ(l.find(token), std::string::npos) << l;
  EXPECT_EQ(testing::PageFileTarget(lines[1]), "http://127.0.0.1:38111/?t=" + token);
  // Windows has no runtime folder: the file is in the settings folder.
  const auto folder = (testing::InWine() ? settings() : home / "run") / "ZenvirMostin-page";
  EXPECT_TRUE(std::filesystem::exists(folder / "open.html"));
  if (!testing::InWine()) {
    EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all);
    EXPECT_EQ(std::filesystem::status(folder / "open.html").permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  EXPECT_EQ(first->Wait(0ms), std::nullopt);  // the first copy runs on
  // The file names a token that ends with the program: it goes too.
  testing::AskToQuit(*first);
  EXPECT_EQ(first->Wait(5s), 0);
  EXPECT_FALSE(std::filesystem::exists(folder));
}

// The cabinet asks for the page and the system has nothing to open it with:
// the cabinet hears so, and the log says why.
TEST_F(Program, APageThatDoesNotOpenIsNotReportedOpened) {
  const std::string failure = "не удалось открыть браузер: не найдена программа, которая открывает ссылки (xdg-open, код 3)";
  testing::Program p(ZM_BINARY, {}, [](const std::filesystem::path& settings) {
    WriteAll(settings.parent_path().parent_path() / "bin" / "xdg-open", "#!/bin/sh\nexit 3\n");
  });
  // An unlinked computer tries to show its page at start.
  ASSERT_TRUE(p.Proc().WaitForStderr(failure, 5s)) << p.Proc().Stderr();
  auto r = p.Cabinet("POST", "/local/v1/open", R"({"tab":"scales"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "{\"error\":\"Не удалось открыть браузер. Откройте Мостин значком в трее\",\"ok\":false}\n");
  EXPECT_TRUE(p.Proc().WaitForStderr(failure, 5s, 2)) << p.Proc().Stderr();
}

TEST_F(Program, SecondCopyWithMinimizedExitsQuietly) {
  stubBrowser();
  auto first = start({"-minimized"});
  waitStarted(*first);
  ASSERT_EQ(opened(1).size(), 1u);
  auto second = start({"--minimized"});
  EXPECT_EQ(second->Wait(testing::StartLimit(5s)), 0);
  EXPECT_EQ(second->Stderr(), "");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(opened(1).size(), 1u);
}

TEST_F(Program, BrowserInheritsNoSockets) {
  std::filesystem::create_directories(home / "bin");
  WriteAll(home / "bin" / "xdg-open",
           "#!/bin/sh\nfor f in /proc/$$/fd/*; do readlink \"$f\"; done > \"$HOME/fds\"\necho \"$1\" >> \"$HOME/opened\"\n");
  ::chmod((home / "bin" / "xdg-open").c_str(), 0755);
  auto p = start();
  waitStarted(*p);
  ASSERT_EQ(opened(1).size(), 1u);
  std::string fds = ReadAll(home / "fds");
  EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
  EXPECT_EQ(fds.find("zenvir-mostin.log"), std::string::npos) << fds;
}

TEST_F(Program, LinkedMinimizedStartOpensNoPage) {
  stubBrowser();
  std::filesystem::create_directories(settings());
  WriteAll(settings() / "config.json", R"({"server": "https://api.example", "secretToken": "s", "manifestUrl": "http://127.0.0.1:1/m.json"})");
  auto p = start({"-minimized"});
  waitStarted(*p);
  ASSERT_TRUE(p->WaitForStderr("страница настроек: http://127.0.0.1:", 5s));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(std::filesystem::exists(home / "opened"));
  // The plain secret of an older file is sealed at the first save.
  std::string stored(config().at("secretToken").as_string());
  EXPECT_NE(stored, "s");
  EXPECT_FALSE(stored.empty());
}

TEST_F(Program, RestartedCopyWaitsForTheOldOne) {
  auto old = start({"-minimized"});
  waitStarted(*old);
  auto fresh = start({"-restarted"});
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(fresh->Wait(0ms), std::nullopt);
  EXPECT_EQ(fresh->Stderr().find(" запущен ("), std::string::npos);
  testing::AskToQuit(*old);
  EXPECT_EQ(old->Wait(5s), 0);
  waitStarted(*fresh);
  testing::AskToQuit(*fresh);
  EXPECT_EQ(fresh->Wait(5s), 0);
}

// A restarted copy gives up after 15 s of an old copy that does not go, and
// leaves without a word.
TEST_F(Program, RestartedCopyGivesUpQuietlyWhenTheOldOneStays) {
  auto old = start({"-minimized"});
  waitStarted(*old);
  const auto begun = std::chrono::steady_clock::now();
  auto fresh = start({"-restarted"});
  EXPECT_EQ(fresh->Wait(25s), 0) << fresh->Stderr() << old->Stderr();
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 14s);
  EXPECT_EQ(fresh->Stderr(), "");
  EXPECT_EQ(old->Wait(0ms), std::nullopt);
  testing::AskToQuit(*old);
  EXPECT_EQ(old->Wait(5s), 0);
}

// Before the log exists, what stops the start is said on standard error only,
// with status 1.
TEST_F(Program, WhatStopsTheStartIsSaidOnStandardError) {
  struct Case {
    const char* name;
    std::function<void()> spoil;
    const char* said;
  };
  const std::vector<Case> cases{
      {"the settings folder cannot be made",
       [&] {
         WriteAll(home / "not-a-folder", "");
         env["XDG_CONFIG_HOME"] = (home / "not-a-folder").string();
       },
       "not-a-folder"},
      {"the lock cannot be taken",
       [&] {
         WriteAll(home / "not-a-run-folder", "");
         env["XDG_RUNTIME_DIR"] = (home / "not-a-run-folder").string();
       },
       "not-a-run-folder"},
      {"the log cannot be opened",
       [&] { std::filesystem::create_directories(settings() / "zenvir-mostin.log"); },
       "zenvir-mostin.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto saved = env;
    c.spoil();
    auto p = start({"-minimized"});
    EXPECT_EQ(p->Wait(testing::StartLimit(5s)), 1);
    const std::string said = p->Stderr();
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    env = saved;
    std::filesystem::remove_all(settings() / "zenvir-mostin.log");
  }
}

// All twenty ports of the page taken by others: the program cannot be
// reached, so it does not run.
TEST_F(Program, NoFreePortForThePageStopsTheProgram) {
  std::vector<int> held;
  int first = 0;
  for (int attempt = 0; attempt < 20 && held.size() < 20; ++attempt) {
    for (int fd : held) ::close(fd);
    held.clear();
    first = testing::FreePort();
    for (int port = first; port < first + 20; ++port) {
      int fd = testing::ListenOn(port);
      if (fd < 0) break;
      held.push_back(fd);
    }
  }
  ASSERT_EQ(held.size(), 20u);
  std::filesystem::create_directories(settings());
  WriteAll(settings() / "config.json", "{\"uiPort\": " + std::to_string(first) + "}");
  auto p = start({"-minimized"});
  EXPECT_EQ(p->Wait(testing::StartLimit(10s)), 1);
  EXPECT_NE(p->Stderr().find("не удалось открыть порт настроек"), std::string::npos) << p->Stderr();
  EXPECT_TRUE(p->Stderr().ends_with("\n"));
  for (int fd : held) ::close(fd);
}

// A token that cannot be saved is said in the log; the page keeps the old
// one and the program runs on.
TEST_F(Program, ATokenThatCannotBeSavedIsLoggedAndTheStartGoesOn) {
  auto first = start({"-minimized"});
  waitStarted(*first);
  testing::AskToQuit(*first);
  ASSERT_EQ(first->Wait(5s), 0);
  const std::string before = ReadAll(settings() / "config.json");
  // The save writes beside the file first; a folder there makes it fail.
  std::filesystem::create_directories(settings() / "config.json.tmp");
  auto p = start({"-minimized"});
  ASSERT_TRUE(p->WaitForStderr("страница настроек: ", testing::StartLimit(5s))) << p->Stderr();
  EXPECT_NE(p->Stderr().find(" токен страницы настроек не обновился: "), std::string::npos) << p->Stderr();
  EXPECT_EQ(ReadAll(settings() / "config.json"), before);
  // The token on the disk, which a second copy opens the page with, is the
  // one the page takes.
  std::smatch port;
  const std::string log = p->Stderr();
  ASSERT_TRUE(std::regex_search(log, port, std::regex(R"(страница настроек: http://127\.0\.0\.1:(\d+))")));
  const std::string host = "127.0.0.1:" + port[1].str();
  auto entry = testing::Http(std::stoi(port[1]), {"GET", "/?t=" + std::string(config().at("uiToken").as_string()), {{"Host", host}}});
  EXPECT_EQ(entry.status, 302);
  testing::AskToQuit(*p);
  EXPECT_EQ(p->Wait(5s), 0);
}

// Quitting does not wait on callers that hold their connections: the
// settings server has two seconds, then the program ends.
TEST_F(Program, QuitEndsWithinItsBoundsWithConnectionsHeld) {
  std::filesystem::create_directories(settings());
  const int port = testing::FreePort();
  WriteAll(settings() / "config.json", "{\"uiPort\": " + std::to_string(port) + "}");
  auto p = start({"-minimized"});
  ASSERT_TRUE(p->WaitForStderr("страница настроек: ", testing::StartLimit(5s))) << p->Stderr();
  // One caller stops in the middle of its request, another keeps its
  // connection after an answer.
  int half = testing::ConnectTo(port), idle = testing::ConnectTo(port);
  ASSERT_GE(half, 0);
  ASSERT_GE(idle, 0);
  const std::string part = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string whole = "GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::write(half, part.data(), part.size()), static_cast<ssize_t>(part.size()));
  ASSERT_EQ(::write(idle, whole.data(), whole.size()), static_cast<ssize_t>(whole.size()));
  char answer[512];
  ASSERT_GT(::read(idle, answer, sizeof answer), 0);
  const auto begun = std::chrono::steady_clock::now();
  testing::AskToQuit(*p);
  EXPECT_EQ(p->Wait(6s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 4s);
  EXPECT_TRUE(p->Stderr().ends_with(" Мостин остановлен пользователем\n")) << p->Stderr();
  ::close(half);
  ::close(idle);
}

}  // namespace
}  // namespace zm
