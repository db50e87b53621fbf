// Autostart and the desktop launcher written by the running program from a
// folder whose name needs quoting, read back by GLib as the desktop reads
// them, followed after a move, and removed.
#include <signal.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "support/http_client.hpp"
#include "support/program.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace zm {
namespace {

using namespace std::chrono_literals;
using testing::ReadAll;
using testing::WriteAll;
namespace fs = std::filesystem;

void executable(const fs::path& p, const std::string& script) {
  fs::create_directories(p.parent_path());
  WriteAll(p, script);
  ::chmod(p.c_str(), 0755);
}

class Entries : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(settings());
    WriteAll(settings() / "config.json", json::Write(testing::LocalOnly({{"uiPort", port}})));
    // Records how desktops were asked to trust a launcher.
    executable(home / "bin" / "gio", "#!/bin/sh\necho \"$@\" >> \"$HOME/gio-calls\"\n");
    executable(home / "bin" / "xdg-open", "#!/bin/sh\n");
  }
  void TearDown() override {
    if (program) stop();
  }

  fs::path settings() { return home / "config" / "Zenvir Mostin"; }
  fs::path autostartFile() { return home / "config" / "autostart" / "zenvir-mostin.desktop"; }
  fs::path launcherFile() { return home / "Рабочий стол" / "zenvir-mostin.desktop"; }

  // Starts a copy of the program placed at path.
  void startAt(const fs::path& path) {
    fs::create_directories(path.parent_path());
    if (!fs::exists(path)) fs::copy_file(ZM_BINARY, path);
    program = std::make_unique<testing::Process>(path, std::vector<std::string>{"-minimized"}, testing::IsolatedEnv(home.Path()));
    ASSERT_TRUE(program->WaitForStderr("страница настроек: ", 10s)) << program->Stderr();
    token = std::string(json::Parse(ReadAll(settings() / "config.json"))->at("uiToken").as_string());
  }
  void stop() {
    program->Signal(SIGTERM);
    EXPECT_EQ(program->Wait(10s), 0);
    log = program->Stderr();
    program.reset();
  }
  testing::HttpReply post(const std::string& target, const std::string& body) {
    return testing::Http(port, {"POST", target,
                                {{"Host", fmt::format("127.0.0.1:{}", port)}, {"Cookie", "tmp_token=" + token}}, body});
  }
  json::Value status() {
    auto r = testing::Http(port, {"GET", "/api/status",
                                  {{"Host", fmt::format("127.0.0.1:{}", port)}, {"Cookie", "tmp_token=" + token}}});
    return *json::Parse(r.body);
  }

  // The command GLib would run for the entry, each argument on a line: the
  // program file is replaced by a script that prints them, and the entry is
  // started with gio, as a desktop starts it.
  std::string launchedBy(const fs::path& entry, const fs::path& program) {
    const fs::path out = home / "argv";
    fs::remove(out);
    fs::rename(program, program.string() + ".real");
    executable(program, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"" + out.string() + ".new\" && mv \"" + out.string() +
                            ".new\" \"" + out.string() + "\"\n");
    testing::Process gio("/usr/bin/gio", {"launch", entry.string()},
                         {{"HOME", home.Path().string()}, {"PATH", "/usr/bin:/bin"}});
    gio.Wait(10s);
    for (int i = 0; i < 200 && !fs::exists(out); ++i) std::this_thread::sleep_for(10ms);
    fs::rename(program.string() + ".real", program);
    return fs::exists(out) ? ReadAll(out) : "gio: " + gio.Stderr();
  }

  testing::TempDir home;
  int port = testing::FreePort();
  std::unique_ptr<testing::Process> program;
  std::string token, log;
};

TEST_F(Entries, WrittenReadBackFollowedAndRemoved) {
  WriteAll(home / "config" / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Рабочий стол\"\n");
  const fs::path first = home / "Мои программы" / "a \"b\" 100% $HOME `x` \\" / "zenvir-mostin";
  startAt(first);
  EXPECT_EQ(status().at("shortcut"), (json::Value(json::Object{{"supported", true}, {"exists", false}, {"offer", true}})));
  EXPECT_EQ(post("/api/autostart", R"({"enabled":true})").body, "{\"ok\":true}\n");
  EXPECT_EQ(post("/api/shortcut", R"({"action":"create"})").body, "{\"ok\":true}\n");
  auto st = status();
  EXPECT_TRUE(st.at("autostart").as_bool());
  EXPECT_EQ(st.at("shortcut"), (json::Value(json::Object{{"supported", true}, {"exists", true}, {"offer", false}})));

  // The launcher: executable, trusted, with its icon in the user's theme.
  EXPECT_NE(fs::status(launcherFile()).permissions() & fs::perms::owner_exec, fs::perms::none);
  const std::string calls = ReadAll(home / "gio-calls");
  EXPECT_NE(calls.find("set " + launcherFile().string() + " metadata::trusted true\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("metadata::xfce-exe-checksum "), std::string::npos) << calls;
  for (int side : {16, 24, 32, 48, 64, 128, 256}) {
    const std::string png = ReadAll(home / "data" / fmt::format("icons/hicolor/{0}x{0}/apps/zenvir-mostin.png", side));
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    EXPECT_EQ(static_cast<unsigned char>(png[19]), side % 256);  // the IHDR width's low byte
  }
  stop();

  EXPECT_EQ(launchedBy(autostartFile(), first), first.string() + "\n--minimized\n");
  EXPECT_EQ(launchedBy(launcherFile(), first), first.string() + "\n");

  // The program moves: both entries follow it at the next start.
  const fs::path second = home / "Новое место" / "zenvir-mostin";
  fs::create_directories(second.parent_path());
  fs::rename(first, second);
  startAt(second);
  stop();
  EXPECT_NE(log.find(" автозапуск: запись переписана на новое место программы\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" ярлык: переписан на новое место программы\n"), std::string::npos) << log;
  EXPECT_EQ(launchedBy(autostartFile(), second), second.string() + "\n--minimized\n");
  EXPECT_EQ(launchedBy(launcherFile(), second), second.string() + "\n");

  // Unmoved, nothing is rewritten; switched off, both go.
  startAt(second);
  EXPECT_EQ(post("/api/autostart", R"({"enabled":false})").body, "{\"ok\":true}\n");
  EXPECT_EQ(post("/api/shortcut", R"({"action":"remove"})").body, "{\"ok\":true}\n");
  EXPECT_FALSE(fs::exists(autostartFile()));
  EXPECT_FALSE(fs::exists(launcherFile()));
  EXPECT_FALSE(status().at("autostart").as_bool());
  stop();
  EXPECT_EQ(log.find("переписан"), std::string::npos) << log;
}

TEST_F(Entries, AnotherProgramsAutostartFileStays) {
  const std::string foreign = "[Desktop Entry]\nType=Application\nExec=/usr/bin/other --minimized\n";
  fs::create_directories(autostartFile().parent_path());
  WriteAll(autostartFile(), foreign);
  startAt(home / "app" / "zenvir-mostin");
  EXPECT_TRUE(status().at("autostart").as_bool());  // something starts under that name
  for (const char* body : {R"({"enabled":true})", R"({"enabled":false})"}) {
    auto r = post("/api/autostart", body);
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find("его записал не Мостин"), std::string::npos) << r.body;
  }
  stop();
  EXPECT_EQ(ReadAll(autostartFile()), foreign);
  EXPECT_EQ(log.find("автозапуск: запись"), std::string::npos) << log;
}

// An entry that cannot be read is said in the log; the start goes on.
TEST_F(Entries, AnUnreadableEntryIsLoggedAndTheStartGoesOn) {
  fs::create_directories(autostartFile());
  startAt(home / "app" / "zenvir-mostin");
  stop();
  // In the user's words, the system's code beside them.
  EXPECT_NE(log.find(" автозапуск: не удалось прочитать " + autostartFile().string() + ": это папка, а не файл [EISDIR]\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" запущен ("), std::string::npos) << log;
}

}  // namespace
}  // namespace zm
