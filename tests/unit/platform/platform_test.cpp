/*
 * Exercises the Linux side of the platform layer on the real system: files and modes, child
 * processes, sealed secrets, session detection, adapters and the replacement of the program file.
 * Tests that write do so in a temporary folder, and two of them change PATH or XDG_DATA_HOME for
 * the whole process while they run. The binary also supplies its own rename and link, which pass
 * on to the C library but can end the process after a chosen number of successes; a forked child
 * uses this to cut a replacement short.
 */
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/adapters.hpp"
#include "platform/files.hpp"
#include "platform/linux/session.hpp"
#include "platform/linux/spawn.hpp"
#include "platform/program_file.hpp"
#include "platform/secret_box.hpp"
#include "platform/system.hpp"
#include "support/temp_dir.hpp"

namespace zm::platform {
namespace {

using zm::testing::ReadAll;
using zm::testing::TempDir;
using zm::testing::WriteAll;
namespace fs = std::filesystem;

TEST(Files, OwnerOnlyFoldersAndFiles) {
  TempDir dir;
  ASSERT_TRUE(MakeDirs(dir / "a" / "b c"));
  EXPECT_EQ(fs::status(dir / "a" / "b c").permissions(), fs::perms::owner_all);
  ASSERT_TRUE(WriteFileOwnerOnly(dir / "a" / "f", "данные"));
  EXPECT_EQ(fs::status(dir / "a" / "f").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(*ReadFile(dir / "a" / "f"), "данные");
  auto missing = ReadFile(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotExist));
  EXPECT_EQ(missing.error().Text(), "не удалось открыть " + (dir / "none").string() + ": нет такого файла или папки [ENOENT]");
}

// xdg-open's own answer decides: a failure is an error, one still at work
// has opened the address.
TEST(OpenURL, TheOpenersExitStatusCounts) {
  TempDir dir;
  // A copy, because the string that getenv returns may change with the next setenv.
  const std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  // Only the test's own: never the machine's xdg-open.
  ::setenv("PATH", dir.Path().c_str(), 1);
  struct Case {
    const char* name;
    std::string script;  // empty: no xdg-open at all
    std::string failure;  // empty: opened
  };
  // PATH now holds the test's folder alone, so the scripts get by with shell built-ins and their
  // interpreter is named by its full path.
  const Case cases[] = {
      {"opened", "echo \"$1\" > '" + (dir / "asked").string() + "'; exit 0", ""},
      {"nothing to open it with", "exit 3", "не найдена программа, которая открывает ссылки (xdg-open, код 3)"},
      {"the action failed", "exit 4", "xdg-open не смог открыть адрес (код 4)"},
      {"killed", "kill -9 $$", "xdg-open завершён сигналом 9"},
      {"not installed", "", "не найдена программа xdg-open для открытия ссылок"},
  };
  for (const auto& c : cases) {
    // The cases share one folder, so the script of the case before has to go; otherwise the last
    // case would still find an xdg-open.
    fs::remove(dir / "xdg-open");
    if (!c.script.empty()) WriteFileSynced(dir / "xdg-open", std::string("#!/bin/sh\n") + c.script + "\n", 0755);
    auto r = OpenURL("file:///run/user/1000/page.html");
    EXPECT_EQ(r ? "" : r.error().Text(), c.failure) << c.name;
  }
  EXPECT_EQ(ReadAll(dir / "asked"), "file:///run/user/1000/page.html\n");
  ::setenv("PATH", savedPath.c_str(), 1);
}

TEST(Spawn, AChildStillAtWorkIsLeftRunning) {
  TempDir dir;
  const auto begun = std::chrono::steady_clock::now();
  // With sh -c the argument after the script becomes $0, which hands over the path without quoting
  // it into the script. The child sleeps 500 ms and the limit is 50 ms, so a return within 400 ms
  // shows that the call did not wait for it.
  auto r = linux_impl::RunUpTo({"/bin/sh", "-c", "sleep 0.5; touch \"$0\"", (dir / "done").string()},
                               std::chrono::milliseconds(50));
  ASSERT_TRUE(r);
  // The result holds an optional exit status, and an empty one means that the child was still
  // running at the limit.
  EXPECT_FALSE(*r);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(400));
  for (int i = 0; i < 300 && !fs::exists(dir / "done"); ++i) ::usleep(10000);
  EXPECT_TRUE(fs::exists(dir / "done"));  // not killed
  auto ended = linux_impl::RunUpTo({"/bin/sh", "-c", "exit 7"}, std::chrono::milliseconds(2000));
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ(**ended, 7);
}

TEST(Files, ProcessLockIsExclusive) {
  TempDir dir;
  // The lock stays held after the call, so a second try is refused even within the same process. A
  // lock already taken is a successful false, while a missing folder is an error.
  EXPECT_EQ(LockForProcess(dir / "x.lock"), true);
  EXPECT_EQ(LockForProcess(dir / "x.lock"), false);
  EXPECT_FALSE(LockForProcess(dir / "missing" / "x.lock"));
}

TEST(SecretBox, SealsWithAnOwnerOnlyKeyOutsideTheSettings) {
  TempDir dir;
  ::setenv("XDG_DATA_HOME", dir.Path().c_str(), 1);
  // XDG_DATA_HOME is already set here, so the key lands in the temporary folder and not in the
  // data of the account that runs the test.
  auto box = UserSecretBox();
  auto sealed = box->Protect("секрет-устройства");
  ASSERT_TRUE(sealed) << sealed.error().Text();
  EXPECT_TRUE(box->IsProtected(*sealed));
  EXPECT_EQ(sealed->find("секрет"), std::string::npos);
  EXPECT_NE(*box->Protect("секрет-устройства"), *sealed);  // a fresh nonce each time
  EXPECT_EQ(*box->Unprotect(*sealed), "секрет-устройства");
  // Text that was never sealed comes back unchanged, so a value stored in plain form can still be
  // read.
  EXPECT_EQ(*box->Unprotect("plain"), "plain");
  fs::path key = dir / "Zenvir Mostin" / "device.key";
  EXPECT_EQ(fs::file_size(key), 32u);
  EXPECT_EQ(fs::status(key).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // A changed byte is caught, not decrypted into garbage.
  std::string tampered = *sealed;
  // Takes B when the character is already A, so the text changes in every case.
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(box->Unprotect(tampered));
  ::unsetenv("XDG_DATA_HOME");
}

TEST(System, PlatformWords) {
  EXPECT_EQ(OSWord(), "linux");
  EXPECT_FALSE(ArchWord().empty());
  EXPECT_NE(ArchWord(), "x86_64");
}

// The logind record named by XDG_SESSION_ID decides first. Without one, an SSH variable means
// remote unless the session shows on this computer: DISPLAY=:0 or a WAYLAND_DISPLAY is local,
// while localhost:10.0 names a host and counts as forwarded.
TEST(System, RemoteSession) {
  TempDir sessions;
  WriteAll(sessions / "c2", "# logind\nUID=1000\nREMOTE=1\nTYPE=x11\n");
  WriteAll(sessions / "c3", "UID=1000\nREMOTE=0\n");
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Env env;
    bool remote;
  } cases[] = {
      {"a desktop session", {{"DISPLAY", ":0"}}, false},
      {"SSH without a display", {{"SSH_CONNECTION", "10.0.0.2 5022 10.0.0.1 22"}}, true},
      {"SSH with a forwarded display", {{"SSH_CLIENT", "10.0.0.2 5022 22"}, {"DISPLAY", "localhost:10.0"}}, true},
      {"SSH showing on this computer's screen", {{"SSH_TTY", "/dev/pts/1"}, {"DISPLAY", ":0"}}, false},
      {"SSH showing on Wayland here", {{"SSH_TTY", "/dev/pts/1"}, {"WAYLAND_DISPLAY", "wayland-0"}}, false},
      {"logind: remote", {{"XDG_SESSION_ID", "c2"}, {"DISPLAY", ":10"}}, true},
      {"logind: local wins over SSH", {{"XDG_SESSION_ID", "c3"}, {"SSH_CONNECTION", "x"}}, false},
      {"no logind record: SSH decides", {{"XDG_SESSION_ID", "c9"}, {"SSH_CONNECTION", "x"}}, true},
      {"a session id that is not a name", {{"XDG_SESSION_ID", "../c2"}, {"DISPLAY", ":0"}}, false},
  };
  for (const Case& c : cases) {
    auto env = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(linux_impl::RemoteSession(env, sessions.Path()), c.remote) << c.name;
  }
}

}  // namespace
}  // namespace zm::platform

namespace zm::platform {
namespace {

// Every machine has its loopback adapter: named, flagged, with 127.0.0.1/8.
TEST(Adapters, TheLoopbackIsListedWithItsPrefix) {
  auto list = Adapters();
  ASSERT_TRUE(list) << list.error().Text();
  auto lo = std::find_if(list->begin(), list->end(), [](const Adapter& a) { return a.loopback; });
  ASSERT_NE(lo, list->end());
  EXPECT_TRUE(lo->up);
  EXPECT_GT(lo->index, 0);
  EXPECT_FALSE(lo->gateway);
  auto v4 = std::find_if(lo->addresses.begin(), lo->addresses.end(), [](const Prefix& p) { return p.addr.is_v4(); });
  ASSERT_NE(v4, lo->addresses.end());
  EXPECT_EQ(v4->addr.to_string(), "127.0.0.1");
  EXPECT_EQ(v4->bits, 8);
}

}  // namespace
}  // namespace zm::platform

// A process that dies right after its Nth change of a file name, as a kill
// at that moment would leave it: these stand in for the C library's calls.
namespace {
// Set in the forked child of the replacement test and nowhere else, so in the test process itself
// it stays 0.
int diesAfterNameChange = 0;  // 0: never
int nameChanges = 0;

// Counts successful changes only, and only once armed. _exit ends the process at once, without
// destructors or exit handlers.
void countNameChange(int result) {
  if (result == 0 && diesAfterNameChange > 0 && ++nameChanges == diesAfterNameChange) ::_exit(0);
}
}  // namespace

// The dynamic linker finds this definition before the C library's, so calls from the code under
// test land here. RTLD_NEXT looks up the next definition, the real one; a plain call to rename
// would come back here without end.
extern "C" int rename(const char* from, const char* to) noexcept {
  static auto real = reinterpret_cast<int (*)(const char*, const char*)>(::dlsym(RTLD_NEXT, "rename"));
  int r = real(from, to);
  countNameChange(r);
  return r;
}

// Shares the counter with rename, so steps are numbered over both calls in the order they happen.
extern "C" int link(const char* from, const char* to) noexcept {
  static auto real = reinterpret_cast<int (*)(const char*, const char*)>(::dlsym(RTLD_NEXT, "link"));
  int r = real(from, to);
  countNameChange(r);
  return r;
}

namespace zm::platform {
namespace {

TEST(ProgramFile, ReplacementKeepsTheOldFileAndTheMode) {
  TempDir dir;
  fs::path program = dir / "zenvir-mostin";
  WriteAll(program, "старая");
  fs::permissions(program, fs::perms(0750));
  ASSERT_TRUE(ReplaceFile(program, "новая"));
  EXPECT_EQ(ReadAll(program), "новая");
  EXPECT_EQ(fs::status(program).permissions(), fs::perms(0750));
  EXPECT_EQ(ReadAll(dir / "zenvir-mostin.old"), "старая");
  EXPECT_FALSE(fs::exists(dir / "zenvir-mostin.new"));

  // A second update overwrites the copy the first one left.
  ASSERT_TRUE(ReplaceFile(program, "третья"));
  EXPECT_EQ(ReadAll(dir / "zenvir-mostin.old"), "новая");
  ASSERT_TRUE(RemoveFile(dir / "zenvir-mostin.old"));
  EXPECT_TRUE(RemoveFile(dir / "zenvir-mostin.old"));  // already gone: no error
}

// Cuts the replacement after its first, second and third name change in turn. Each time the
// program's name must hold a whole file, old or new; a moment without the name would show as a
// missing program. If a step is never reached, the child ends after the full replacement.
TEST(ProgramFile, AReplacementCutShortAtAnyStepLeavesAWholeProgram) {
  for (int step = 1; step <= 3; ++step) {
    TempDir dir;
    fs::path program = dir / "zenvir-mostin";
    WriteAll(program, "старая");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit and so skips the destructor of dir, which would delete the
    // folder that the parent is about to inspect.
    if (pid == 0) {
      diesAfterNameChange = step;
      (void)ReplaceFile(program, "новая");
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(fs::exists(program)) << "cut after name change " << step;
    std::string text = ReadAll(program);
    EXPECT_TRUE(text == "старая" || text == "новая") << step << ": " << text;
  }
}

TEST(ProgramFile, AFailedWriteLeavesTheProgramAlone) {
  TempDir dir;
  fs::path program = dir / "zenvir-mostin";
  WriteAll(program, "старая");
  // A folder in the place of the .new file makes the write fail. The check for .old shows that the
  // new file is tried before the old one is copied.
  fs::create_directory(dir / "zenvir-mostin.new");  // the new file cannot be written
  auto r = ReplaceFile(program, "новая");
  ASSERT_FALSE(r);
  EXPECT_EQ(ReadAll(program), "старая");
  EXPECT_FALSE(fs::exists(dir / "zenvir-mostin.old"));
}

TEST(ProgramFile, ReplaceableOnlyWhenWritableAndNotMadeReadOnly) {
  TempDir dir;
  fs::path program = dir / "zenvir-mostin";
  WriteAll(program, "x");
  fs::permissions(program, fs::perms(0755));
  EXPECT_TRUE(Replaceable(program));
  fs::permissions(program, fs::perms(0555));
  EXPECT_FALSE(Replaceable(program));  // even for the superuser
  EXPECT_FALSE(Replaceable(dir / "missing"));
  EXPECT_TRUE(FileExists(program));
  EXPECT_FALSE(FileExists(dir / "missing"));
  EXPECT_FALSE(FileExists(dir / "zenvir-mostin" / "under-a-file"));
}

// A system in a folder of the test, as dpkg --root leaves it.
TEST(ProgramFile, APackagesFileIsLeftToThePackageManager) {
  TempDir root;
  fs::create_directories(root / "var/lib/dpkg/info");
  // Lists hold paths from the root of the system, here the test's folder. Whole lines are
  // compared, so "zenvir" is not found inside "zenvir-mostin", and a "./" in the path asked for
  // makes no difference.
  WriteAll(root / "var/lib/dpkg/info/zenvir-mostin.list", "/.\n/usr\n/usr/bin\n/usr/bin/zenvir-mostin\n");
  WriteAll(root / "var/lib/dpkg/info/other:amd64.list", "/usr/bin\n/usr/bin/zm-old");  // no line break at the end
  // The second line here matches in full, but the file's name does not end in .list, so zm-sums
  // does not count as packaged.
  WriteAll(root / "var/lib/dpkg/info/other:amd64.md5sums", "0123  usr/bin/zm-sums\n/usr/bin/zm-sums\n");
  struct Case {
    std::string path;
    bool packaged;
  } cases[] = {
      {"usr/bin/zenvir-mostin", true},
      {"usr/bin/./zenvir-mostin", true},
      {"usr/bin/zm-old", true},  // the list's last line
      {"usr/bin/zenvir", false},  // a part of a listed name
      {"usr/bin/zenvir-mostin.new", false},
      {"usr/bin/zm-sums", false},  // only in a file that is no list
      {"opt/zenvir-mostin", false},
      {"zenvir-mostin", false},
  };
  for (const auto& c : cases) EXPECT_EQ(InstalledByPackage(root / c.path), c.packaged) << c.path;
  EXPECT_FALSE(InstalledByPackage("usr/bin/zenvir-mostin"));  // relative: no root to look from

  // Writable by whoever runs this test, and still not ours to replace.
  fs::create_directories(root / "usr/bin");
  // Both files get the same text and mode, so the package list alone makes the difference below.
  for (const char* name : {"zenvir-mostin", "zenvir"}) {
    WriteAll(root / "usr/bin" / name, "x");
    fs::permissions(root / "usr/bin" / name, fs::perms(0755));
  }
  EXPECT_FALSE(Replaceable(root / "usr/bin/zenvir-mostin"));
  EXPECT_TRUE(Replaceable(root / "usr/bin/zenvir"));
}

TEST(ProgramFile, PathIsTheOneStartedFrom) {
  auto path = ProgramPath();
  ASSERT_TRUE(path) << path.error().Text();
  // This is the name of the test binary itself, so renaming the build target breaks the check.
  EXPECT_EQ(path->filename(), "unit_platform");
}

}  // namespace
}  // namespace zm::platform
