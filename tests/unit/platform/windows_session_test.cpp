// The Windows program's session: one copy per user, its hidden window that
// hears the system's stop requests, the program file's replacement and the
// command line of the copy it starts.
#include <windows.h>

#include <shellapi.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/path_text.hpp"
#include "platform/files.hpp"
#include "platform/program_file.hpp"
#include "platform/session_lock.hpp"
#include "platform/system.hpp"
#include "platform/windows/command_line.hpp"
#include "platform/windows/main_window.hpp"
#include "support/temp_dir.hpp"

namespace zm::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadAll;
using testing::WriteAll;

TEST(WindowsSession, OneLockHolderPerName) {
  const std::string name = "ZenvirMostinTest-" + std::to_string(::GetCurrentProcessId());
  EXPECT_EQ(LockSession(name, {}).value_or(false), true);
  EXPECT_EQ(LockSession(name, {}).value_or(true), false) << "held until the process ends";
  EXPECT_EQ(LockSession(name + "-другой", {}).value_or(false), true);
}

// The main loop on a thread of its own, as the main thread runs it.
class MainLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    windows_impl::ResetMainLoop();
    std::promise<HWND> made;
    auto madeWindow = made.get_future();
    windows_impl::LoopHooks hooks;
    hooks.created = [&made](HWND w) { made.set_value(w); };
    loop = std::async(std::launch::async, [h = std::move(hooks)]() mutable { return windows_impl::RunMainLoop(h); });
    // Wine makes windows only on a display (or with its null driver).
    while (madeWindow.wait_for(50ms) != std::future_status::ready) {
      if (loop.wait_for(0s) != std::future_status::ready) continue;
      auto r = loop.get();
      GTEST_SKIP() << "no window here: " << (r ? std::string("the loop ended") : r.error().Text());
    }
    window = madeWindow.get();
  }
  void TearDown() override {
    windows_impl::EndMainLoop();
    if (loop.valid()) {
      ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
    }
  }
  static bool stopRequested() {
    auto waited = std::async(std::launch::async, WaitForStopRequest);
    if (waited.wait_for(5s) == std::future_status::ready) return true;
    RequestStop();  // lets the waiting thread go
    return false;
  }
  std::future<Result<void>> loop;
  HWND window = nullptr;
};

TEST_F(MainLoop, AHiddenTopLevelWindowOfItsClass) {
  wchar_t cls[64] = {};
  ASSERT_TRUE(::GetClassNameW(window, cls, 64));
  EXPECT_STREQ(cls, L"ZenvirMostin");
  EXPECT_FALSE(::IsWindowVisible(window));
  // A message-only window would never hear of logoff and shutdown.
  EXPECT_EQ(::GetAncestor(window, GA_PARENT), ::GetDesktopWindow());
}

TEST_F(MainLoop, CloseIsAStopRequestAndTheWindowStays) {
  ASSERT_TRUE(::PostMessageW(window, WM_CLOSE, 0, 0));
  EXPECT_TRUE(stopRequested());
  EXPECT_TRUE(::IsWindow(window)) << "it goes with the loop, after the quit path";
}

TEST_F(MainLoop, EndOfSessionWaitsForTheQuitPath) {
  EXPECT_EQ(::SendMessageW(window, WM_QUERYENDSESSION, 0, 0), TRUE) << "logoff is never refused";
  // The system ends the process once WM_ENDSESSION is answered: not before
  // the quit path has ended the loop.
  auto answered = std::async(std::launch::async, [w = window] { return ::SendMessageW(w, WM_ENDSESSION, TRUE, 0); });
  EXPECT_TRUE(stopRequested());
  EXPECT_EQ(answered.wait_for(200ms), std::future_status::timeout);
  windows_impl::EndMainLoop();
  EXPECT_EQ(answered.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(loop.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(loop.get());
  EXPECT_FALSE(::IsWindow(window));
}

TEST(MainLoopEnd, AnEndBeforeTheLoopBeginsIsKept) {
  windows_impl::ResetMainLoop();
  windows_impl::EndMainLoop();  // «Выход» before the tray's loop began
  auto loop = std::async(std::launch::async, [] { return windows_impl::RunMainLoop({}); });
  ASSERT_EQ(loop.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(loop.get());
}

TEST(WindowsCommandLine, TheStartedProgramGetsTheArgumentsBack) {
  const std::vector<std::wstring> args{L"C:\\Program Files\\Зенвир Мостин\\zenvir-mostin.exe",
                                       L"--restarted",
                                       L"",
                                       L"с пробелом",
                                       L"кавычка\"внутри",
                                       L"C:\\папка с пробелом\\",
                                       L"\\\\сервер\\\"x\\\\\"",
                                       L"a\\\\b"};
  std::wstring line = windows_impl::CommandLine(args);
  int n = 0;
  LPWSTR* back = ::CommandLineToArgvW(line.c_str(), &n);
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(n, static_cast<int>(args.size())) << PathUTF8(line);
  for (int i = 0; i < n; ++i) EXPECT_EQ(std::wstring(back[i]), args[i]) << i;
  ::LocalFree(back);
}

// The program file as the loader holds it: renaming allowed, nothing else.
struct RunningImage {
  HANDLE h;
  explicit RunningImage(const fs::path& p)
      : h(::CreateFileW(p.c_str(), GENERIC_READ | GENERIC_EXECUTE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, 0, nullptr)) {}
  ~RunningImage() { ::CloseHandle(h); }
};

class ProgramFileSteps : public ::testing::Test {
 protected:
  fs::path with(const char* suffix) { return fs::path(program) += UTF8Path(suffix); }
  testing::TempDir tmp;
  fs::path program = tmp.Path() / UTF8Path("Зенвир Мостин") / "zenvir-mostin.exe";
  void SetUp() override {
    ASSERT_TRUE(MakeDirs(program.parent_path()));
    WriteAll(program, "старая программа");
  }
};

TEST_F(ProgramFileSteps, TheRunningFileGoesAsideAndTheNewOneTakesItsName) {
  RunningImage running(program);
  ASSERT_NE(running.h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(Replaceable(program));
  WriteAll(with(".old"), "позапрошлая");
  ASSERT_TRUE(ReplaceFile(program, "новая программа"));
  EXPECT_EQ(ReadAll(program), "новая программа");
  EXPECT_EQ(ReadAll(with(".old")), "старая программа");
  EXPECT_FALSE(fs::exists(with(".new")));
  // The next start removes the old copy once nothing runs it.
  ::CloseHandle(running.h);
  running.h = INVALID_HANDLE_VALUE;
  EXPECT_TRUE(RemoveFile(with(".old")));
  EXPECT_TRUE(RemoveFile(with(".old"))) << "a missing file is no error";
}

// What a kill in the middle of an earlier update left behind does not stop
// the next one, and the program under its name stays whole throughout.
TEST_F(ProgramFileSteps, LeftoversOfAnInterruptedUpdate) {
  WriteAll(with(".new"), "обрывок");
  ASSERT_TRUE(ReplaceFile(program, "новая программа"));
  EXPECT_EQ(ReadAll(program), "новая программа");
  EXPECT_FALSE(fs::exists(with(".new")));
}

TEST_F(ProgramFileSteps, AFailedStepIsUndone) {
  // An .old that cannot be removed (here a folder) stops the replacement
  // before the program file is touched.
  ASSERT_TRUE(MakeDirs(with(".old")));
  auto r = ReplaceFile(program, "новая программа");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("не удалось удалить"), std::string::npos) << r.error().Text();
  EXPECT_EQ(ReadAll(program), "старая программа");
  EXPECT_FALSE(fs::exists(with(".new")));
}

TEST_F(ProgramFileSteps, AReadOnlyOrMissingFileIsNotReplaceable) {
  EXPECT_FALSE(Replaceable(with(".нет")));
  ASSERT_TRUE(::SetFileAttributesW(program.c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_FALSE(Replaceable(program));
  ::SetFileAttributesW(program.c_str(), FILE_ATTRIBUTE_NORMAL);
}

}  // namespace
}  // namespace zm::platform
