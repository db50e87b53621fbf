// The Debian package installed with dpkg into an empty system tree of the
// test's own: what it installs, and the installed program running.
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "support/process.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "update-server/server.hpp"

namespace zm {
namespace {

using namespace std::chrono_literals;
using testing::Program;
using testing::ReadAll;
using testing::TempDir;
namespace fs = std::filesystem;

// Installs the built package once per suite into a temporary root with dpkg, then inspects that
// tree and runs the program from it. SetUpTestSuite fills the static package path, root and dpkg
// result the tests share; SetUp turns a missing superuser into a skip, and a missing package or
// failed installation into a failure, before a test body starts. Command-line tools go through
// run(), which gives each a fresh home and hands back exit status and output.
struct Ran {
  int status = -1;
  std::string out, err;
};

// A status of -1 means no exit status came within 60 seconds, so a comparison with 0 also catches
// a hang. The home is declared before the process and therefore outlives it.
Ran run(const std::string& program, const std::vector<std::string>& args) {
  TempDir home;
  auto env = testing::IsolatedEnv(home.Path());
  env["PATH"] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";  // dpkg looks for ldconfig
  testing::Process p(program, args, env);
  Ran r;
  r.status = p.Wait(60s).value_or(-1);
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

// The package scripts/package.sh built last.
fs::path builtPackage() {
  // With the error code the iterator does not throw on a missing directory: the loop has no rounds
  // and the result is an empty path.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(ZM_PACKAGE_DIR, ec)) {
    const std::string name = e.path().filename().string();
    // The version is part of the prefix: zenvir-mostin_1.5.0_amd64.deb matches,
    // zenvir-mostin_1.4.0_amd64.deb does not.
    if (name.starts_with("zenvir-mostin_1.5.0_") && name.ends_with(".deb")) return e.path();
  }
  return {};
}

class Package : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    deb = builtPackage();
    // Leaves root null and install.status at -1; SetUp stops each test before either is used.
    if (deb.empty() || ::geteuid() != 0) return;
    root = std::make_unique<TempDir>();
    // The database of a system with nothing installed yet.
    const fs::path admin = *root / "var/lib/dpkg";
    for (const char* d : {"info", "updates", "triggers"}) fs::create_directories(admin / d);
    for (const char* f : {"status", "available"}) testing::WriteAll(admin / f, "");
    // The tree has no C library for the dependencies to find.
    install = run("/usr/bin/dpkg", {"--root=" + root->Path().string(), "--force-depends", "-i", deb.string()});
  }
  static void TearDownTestSuite() { root.reset(); }

  void SetUp() override {
    // Checked first: without the superuser nothing was installed, and the status assertion below
    // would fail where a skip is meant.
    if (::geteuid() != 0) GTEST_SKIP() << "dpkg installs into another root only for the superuser";
    ASSERT_FALSE(deb.empty()) << "no package in " ZM_PACKAGE_DIR ": scripts/test.sh builds it";
    ASSERT_EQ(install.status, 0) << install.out << install.err;
  }

  // The path must be relative. Joining "/usr/bin/x" would discard the root and test the host's own
  // file.
  static fs::path installed(const std::string& path) { return root->Path() / path; }

  static inline fs::path deb;
  static inline std::unique_ptr<TempDir> root;
  static inline Ran install;
};

TEST_F(Package, InstallsTheProgramItsMenuEntryAndIconsButNoAutostart) {
  const fs::path program = installed("usr/bin/zenvir-mostin");
  EXPECT_EQ(fs::status(program).permissions(), fs::perms(0755));
  // Started by its path with no change of root, so the loader takes shared libraries from the
  // host, not from the tree.
  auto version = run(program.string(), {"-version"});
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(version.out, "1.5.0\n");

  const fs::path entry = installed("usr/share/applications/zenvir-mostin.desktop");
  auto valid = run("/usr/bin/desktop-file-validate", {entry.string()});
  EXPECT_EQ(valid.status, 0) << valid.out << valid.err;
  const std::string text = ReadAll(entry);
  // The newlines on both sides demand a whole line. The path is the one on a real system, without
  // the temporary root.
  EXPECT_NE(text.find("\nExec=\"/usr/bin/zenvir-mostin\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nIcon=zenvir-mostin\n"), std::string::npos) << text;
  for (int side : {16, 24, 32, 48, 64, 128, 256}) {
    const std::string size = std::to_string(side) + "x" + std::to_string(side);
    const fs::path icon = installed("usr/share/icons/hicolor/" + size + "/apps/zenvir-mostin.png");
    EXPECT_EQ(ReadAll(icon).substr(0, 8), "\x89PNG\r\n\x1a\n") << icon;
    EXPECT_EQ(fs::status(icon).permissions(), fs::perms(0644)) << icon;
    EXPECT_EQ(fs::status(icon.parent_path()).permissions(), fs::perms(0755)) << icon;
  }

  auto contents = run("/usr/bin/dpkg-deb", {"--contents", deb.string()});
  // A failed listing could be empty, and the search below would then pass for nothing.
  EXPECT_EQ(contents.status, 0) << contents.err;
  EXPECT_EQ(contents.out.find("etc/xdg/autostart"), std::string::npos) << contents.out;
  // Looks at the tree too, because a directory made by an installation script would not be in the
  // archive's listing.
  EXPECT_FALSE(fs::exists(installed("etc/xdg/autostart")));
}

// Depends comes from the libraries the program links, each with its version.
TEST_F(Package, DependsOnThePackagesOfTheLibrariesItLinks) {
  auto field = run("/usr/bin/dpkg-deb", {"--field", deb.string(), "Depends"});
  ASSERT_EQ(field.status, 0) << field.err;
  for (const char* lib : {"libc6 (>= ", "libstdc++6 (>= ", "libcups2 (>= ", "libssl3 (>= ", "libx11-6", "libsystemd0"})
    EXPECT_NE(field.out.find(lib), std::string::npos) << lib << " in " << field.out;
}

// The files Debian's policy asks of every package, and lintian's verdict
// (a tag the package overrides is shown as such and is no error).
TEST_F(Package, CarriesCopyrightChangelogAndManualAndPassesLintian) {
  const std::string copyright = ReadAll(installed("usr/share/doc/zenvir-mostin/copyright"));
  EXPECT_TRUE(copyright.starts_with("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"));
  EXPECT_NE(copyright.find("License: bitstream-vera"), std::string::npos) << "the embedded font's terms";
  // gzip writes to standard output, which leaves the installed file as it was.
  auto changelog = run("/bin/sh", {"-c", "gzip -dc '" + installed("usr/share/doc/zenvir-mostin/changelog.gz").string() + "'"});
  EXPECT_EQ(changelog.status, 0) << changelog.err;
  EXPECT_TRUE(changelog.out.starts_with("zenvir-mostin (1.5.0) stable; urgency=medium\n\n  * ")) << changelog.out;
  EXPECT_TRUE(fs::exists(installed("usr/share/man/man1/zenvir-mostin.1.gz")));

  // Comes after the other checks, so those still count where lintian is absent.
  if (::access("/usr/bin/lintian", X_OK) != 0) GTEST_SKIP() << "lintian is not installed (scripts/setup.sh installs it)";
  auto lint = run("/usr/bin/lintian", {"--fail-on", "error,warning", deb.string()});
  EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
}

TEST_F(Package, TheInstalledProgramRunsAndLeavesUpdatesToThePackageManager) {
  updatesim::Server server{ReadAll(ZM_TEST_SIGNING_KEY)};
  // The literal is split because E is a hexadecimal digit and would otherwise be read as part of
  // the \x7f escape.
  server.Set({.File = "\x7f" "ELF 1.6.0"});
  const fs::path program = installed("usr/bin/zenvir-mostin");
  Program app(program, json::Object{{"manifestUrl", server.ManifestURL()}});
  auto reply = app.Page("POST", "/api/update");
  EXPECT_EQ(reply.status, 502) << reply.body;
  auto v = json::Parse(reply.body);
  ASSERT_TRUE(v && v->is_object()) << reply.body;
  const json::Value* error = v->as_object().if_contains("error");
  ASSERT_TRUE(error && error->is_string()) << reply.body;
  EXPECT_EQ(std::string(error->as_string()), "нет права заменить файл программы " + program.string() +
                                                  ": Мостин установлен пакетом системы, его обновляет менеджер пакетов");
  // No download means the refusal comes before the new file is fetched.
  EXPECT_EQ(server.Downloads(), 0);
  EXPECT_FALSE(fs::exists(program.string() + ".old"));
  EXPECT_EQ(app.Quit(), 0) << app.Proc().Stderr();
}

}  // namespace
}  // namespace zm
