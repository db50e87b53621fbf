// Desktop Entry files: the Exec line's quoting read back, the user's desktop
// folder, and the autostart and launcher entries in a home of their own.
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "platform/linux/desktop_entries.hpp"
#include "platform/linux/desktop_entry.hpp"
#include "platform/linux/user_dirs.hpp"
#include "support/temp_dir.hpp"

namespace zm::platform::linux_impl {
namespace {

using zm::testing::ReadAll;
using zm::testing::TempDir;
using zm::testing::WriteAll;
namespace fs = std::filesystem;

// Each program path survives the file: quoted, escaped as a string value,
// then read back as the desktop reads it.
TEST(DesktopEntry, ExecLineReadsBackToTheSameArguments) {
  const std::vector<std::string> paths = {
      "/usr/bin/zenvir-mostin",
      "/home/user/Мои программы/Зенвир Мостин/zenvir-mostin",
      "/opt/a \"quoted\" 'single' name",
      "/opt/100% ready/%f %u %%",
      "/opt/back\\slash/$HOME/`cmd`",
      "/opt/tab\there/line\nbreak",
      "/opt/;&|<>~*?#()",
      " /leading blank",
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    // Two layers are put on and taken off in reverse order. ExecLine quotes the program and
    // doubles the percent sign, then FormatEntry escapes the result as a string value.
    // UnescapeValue therefore has to run before SplitExec, or the backslashes of the two layers
    // would be mixed up.
    auto exec = ExecLine({path, "--minimized"});
    ASSERT_TRUE(exec) << exec.error().Text();
    const auto entry = ParseEntry(FormatEntry({{"Exec", *exec}}));
    auto args = SplitExec(UnescapeValue(entry.at("Exec")));
    ASSERT_TRUE(args) << args.error().Text();
    EXPECT_EQ(*args, (std::vector<std::string>{path, "--minimized"}));
    // One line in the file, whatever the path holds.
    const std::string file = FormatEntry({{"Exec", *exec}});
    // The two breaks end the group header and the Exec line, so the line break inside one of the
    // paths has to be written as an escape.
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 2);
  }
  EXPECT_EQ(*ExecLine({"/usr/bin/x", "--minimized"}), "\"/usr/bin/x\" --minimized");
  EXPECT_EQ(*ExecLine({"/a b/100%"}), "\"/a b/100%%\"");
}

TEST(DesktopEntry, PathsWithoutAFaithfulFormAreRefused) {
  EXPECT_FALSE(ExecLine({"/opt/a=b/zenvir-mostin"}));       // "=" is not allowed in the program
  EXPECT_FALSE(ExecLine({"/opt/\xff\xfe/zenvir-mostin"}));  // not UTF-8
  EXPECT_FALSE(SplitExec("\"/opt/unclosed"));
}

// Keys in the groups before and after are dropped, and blanks around the name and the value are
// cut. The first of two equal keys wins: Name stays "Мостин" and the later "second" is ignored.
TEST(DesktopEntry, OnlyTheDesktopEntryGroupIsRead) {
  const auto keys = ParseEntry(
      "# comment\n[Desktop Action x]\nExec=other\n[Desktop Entry]\nName = Мостин \nExec=\"/a\"\nName=second\n"
      "[Other]\nIcon=x\n");
  EXPECT_EQ(keys, (std::map<std::string, std::string>{{"Name", "Мостин"}, {"Exec", "\"/a\""}}));
}

// The last setting wins here, unlike in ParseEntry. An empty file or a relative value falls back
// to Desktop in the home folder, while "$HOME/" on its own means the home folder itself.
TEST(UserDirs, DesktopFolder) {
  const fs::path home = "/home/u";
  struct Case {
    std::string file;
    fs::path want;
  } cases[] = {
      {"", home / "Desktop"},
      {"XDG_DESKTOP_DIR=\"$HOME/Рабочий стол\"\n", home / "Рабочий стол"},
      {"# x\nXDG_DOWNLOAD_DIR=\"$HOME/d\"\n  XDG_DESKTOP_DIR=\"/srv/desk\"\n", "/srv/desk"},
      {"XDG_DESKTOP_DIR=\"$HOME/\"\n", home},
      {"XDG_DESKTOP_DIR=\"$HOME/a \\\"b\\\"\"\n", home / "a \"b\""},
      {"XDG_DESKTOP_DIR=relative\n", home / "Desktop"},
      {"XDG_DESKTOP_DIR=\"$HOME/one\"\nXDG_DESKTOP_DIR=\"$HOME/two\"\n", home / "two"},
  };
  for (const auto& c : cases) EXPECT_EQ(DesktopDir(c.file, home), c.want) << c.file;
}

// Gives the code under test a home, variables and a program path of the test's own. The functions
// in env() read the fixture's members at each call, so a test may change vars or program after
// making its objects and the next call sees it. They capture this, so these objects must not be
// used after the fixture is gone.
class Entries : public ::testing::Test {
 protected:
  Entries() {
    vars = {{"HOME", home.Path().string()}};
    program = home / "app" / "zenvir-mostin";
  }
  EntryEnv env() {
    EntryEnv e;
    e.get = [this](const std::string& name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    e.program = [this]() -> Result<fs::path> { return program; };
    e.trust = [this](const fs::path& p) { trusted.push_back(p); };
    return e;
  }
  IconFiles icons() {
    return [this] {
      ++iconRenders;
      return std::vector<IconFile>{{16, "png16"}, {256, "png256"}};
    };
  }
  std::shared_ptr<Autostart> autostart() { return NewAutostart("ZenvirMostin", icons(), env()); }
  std::shared_ptr<Shortcut> shortcut() { return NewShortcut("ZenvirMostin", icons(), env()); }
  fs::path autostartFile() { return home / ".config" / "autostart" / "zenvir-mostin.desktop"; }
  std::map<std::string, std::string> keysOf(const fs::path& p) { return ParseEntry(ReadAll(p)); }
  // Takes off both layers of the Exec value. It is for entries known to be well formed: a missing
  // Exec key throws from at().
  std::vector<std::string> execOf(const fs::path& p) { return *SplitExec(UnescapeValue(keysOf(p).at("Exec"))); }

  TempDir home;
  std::map<std::string, std::string> vars;
  fs::path program;
  std::vector<fs::path> trusted;
  int iconRenders = 0;
};

TEST_F(Entries, AutostartIsWrittenReadAndRemoved) {
  auto a = autostart();
  EXPECT_FALSE(a->Enabled());
  EXPECT_TRUE(a->Disable());  // never enabled: nothing to remove
  ASSERT_TRUE(a->Enable());
  EXPECT_TRUE(a->Enabled());
  // Autostart adds --minimized; the shortcut's Exec holds the program alone, as the refresh test
  // checks.
  EXPECT_EQ(execOf(autostartFile()), (std::vector<std::string>{program.string(), "--minimized"}));
  auto keys = keysOf(autostartFile());
  EXPECT_EQ(keys["Type"], "Application");
  EXPECT_EQ(keys["Name"], "Зенвир Мостин");
  EXPECT_EQ(keys["Icon"], "zenvir-mostin");
  EXPECT_EQ(ReadAll(home / ".local/share/icons/hicolor/16x16/apps/zenvir-mostin.png"), "png16");
  EXPECT_EQ(ReadAll(home / ".local/share/icons/hicolor/256x256/apps/zenvir-mostin.png"), "png256");
  EXPECT_TRUE(trusted.empty());  // an autostart entry needs no trust
  ASSERT_TRUE(a->Disable());
  EXPECT_FALSE(fs::exists(autostartFile()));
  EXPECT_FALSE(a->Enabled());
}

TEST_F(Entries, XdgFoldersOverrideHome) {
  vars["XDG_CONFIG_HOME"] = (home / "cfg").string();
  vars["XDG_DATA_HOME"] = (home / "data").string();
  ASSERT_TRUE(autostart()->Enable());
  EXPECT_TRUE(fs::exists(home / "cfg" / "autostart" / "zenvir-mostin.desktop"));
  EXPECT_TRUE(fs::exists(home / "data" / "icons/hicolor/16x16/apps/zenvir-mostin.png"));
}

// The file's presence means on, unless it carries one of these two keys. Text that is no entry at
// all carries neither, so it counts as on.
TEST_F(Entries, AutostartSwitchedOffByTheDesktopReadsAsOff) {
  for (const char* off : {"Hidden=true\n", "X-GNOME-Autostart-enabled=false\n"}) {
    fs::create_directories(autostartFile().parent_path());
    WriteAll(autostartFile(), std::string("[Desktop Entry]\nExec=x\n") + off);
    EXPECT_FALSE(autostart()->Enabled()) << off;
  }
  // Written by hand, any text: on.
  WriteAll(autostartFile(), "anything");
  EXPECT_TRUE(autostart()->Enabled());
}

// A file of the same name that another wrote is neither replaced nor removed.
TEST_F(Entries, AnotherProgramsFileIsLeftAlone) {
  const std::string foreign = "[Desktop Entry]\nExec=/usr/bin/other\n";
  fs::create_directories(autostartFile().parent_path());
  fs::create_directories(home / "Desktop");
  WriteAll(autostartFile(), foreign);
  WriteAll(home / "Desktop" / "zenvir-mostin.desktop", foreign);
  auto a = autostart();
  auto s = shortcut();
  // All four calls run, left to right, before the loop body looks at the first result, so the
  // checks after the loop see their combined effect.
  for (auto r : {a->Enable(), a->Disable(), s->Create(), s->Remove()}) {
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("его записал не Мостин"), std::string::npos) << r.error().Text();
  }
  // For Refresh a foreign file is nothing to do: the result is a successful false, not an error as
  // above.
  EXPECT_EQ(a->Refresh(), false);
  EXPECT_EQ(s->Refresh(), false);
  EXPECT_EQ(ReadAll(autostartFile()), foreign);
  EXPECT_EQ(ReadAll(home / "Desktop" / "zenvir-mostin.desktop"), foreign);
  // The existing file is checked before the icons are drawn, so a refused call leaves no icons
  // behind.
  EXPECT_EQ(iconRenders, 0);
}

TEST_F(Entries, RefreshFollowsAMovedProgramAndNeverCreates) {
  auto a = autostart();
  auto s = shortcut();
  EXPECT_EQ(a->Refresh(), false);
  EXPECT_EQ(s->Refresh(), false);
  EXPECT_FALSE(fs::exists(autostartFile()));
  EXPECT_FALSE(s->Exists());

  ASSERT_TRUE(a->Enable());
  ASSERT_TRUE(s->Create());
  EXPECT_EQ(a->Refresh(), false);  // same place: untouched
  EXPECT_EQ(s->Refresh(), false);

  // Only the path that the fixture hands out changes. Refresh notices that the entry names another
  // place, rewrites it and answers true; the shortcut's Path follows to the program's new folder.
  program = home / "новое место" / "zenvir-mostin";
  EXPECT_EQ(a->Refresh(), true);
  EXPECT_EQ(s->Refresh(), true);
  EXPECT_EQ(execOf(autostartFile())[0], program.string());
  EXPECT_EQ(execOf(home / "Desktop" / "zenvir-mostin.desktop"), std::vector<std::string>{program.string()});
  EXPECT_EQ(keysOf(home / "Desktop" / "zenvir-mostin.desktop")["Path"], program.parent_path().string());
}

// GLib looks the program up before it undoes "%%": such a path goes through
// env. A path with "=" has no form env would not misread.
TEST_F(Entries, ProgramPathsGLibOrEnvWouldMisread) {
  program = home / "100% готово" / "zenvir-mostin";
  auto a = autostart();
  ASSERT_TRUE(a->Enable());
  EXPECT_EQ(execOf(autostartFile()), (std::vector<std::string>{"env", program.string(), "--minimized"}));
  // Refresh has to recognise the env form as its own, or it would rewrite the file at every call.
  EXPECT_EQ(a->Refresh(), false);
  program = home / "a=b" / "zenvir-mostin";
  EXPECT_EQ(a->Refresh().error().Text(), "путь программы «" + program.string() + "» содержит «=», а в строке запуска это запрещено");
  EXPECT_FALSE(shortcut()->Create());
}

TEST_F(Entries, ShortcutGoesOnTheUsersDesktopTrusted) {
  fs::create_directories(home / ".config");
  WriteAll(home / ".config" / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Рабочий стол\"\n");
  auto s = shortcut();
  EXPECT_TRUE(s->Supported());
  EXPECT_TRUE(s->Remove());  // nothing there: success
  // The test has made .config but not the desktop folder, so Create has to make the folder named
  // in user-dirs.dirs. Remove later takes away the entry and leaves that folder.
  ASSERT_TRUE(s->Create());
  const fs::path file = home / "Рабочий стол" / "zenvir-mostin.desktop";
  EXPECT_TRUE(s->Exists());
  auto keys = keysOf(file);
  EXPECT_EQ(keys["Name"], "Зенвир Мостин");
  EXPECT_EQ(keys["Comment"], "Открыть настройки Зенвир Мостин");
  EXPECT_EQ(keys["Icon"], "zenvir-mostin");
  EXPECT_EQ(keys["X-ZenvirMostin"], "true");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(trusted, std::vector<fs::path>{file});
  EXPECT_EQ(iconRenders, 1);
  ASSERT_TRUE(s->Remove());
  EXPECT_FALSE(s->Exists());
  EXPECT_TRUE(fs::exists(home / "Рабочий стол"));
}

// Without HOME and the XDG variables there is no folder to write to. Writing reports an error,
// while the question whether autostart is on is simply answered with no.
TEST_F(Entries, NoHomeIsAnError) {
  vars.clear();
  EXPECT_FALSE(autostart()->Enable());
  EXPECT_FALSE(shortcut()->Create());
  EXPECT_FALSE(autostart()->Enabled());
}

}  // namespace
}  // namespace zm::platform::linux_impl
