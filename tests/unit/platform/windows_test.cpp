// The Windows platform layer's own mechanisms, run in Wine: users' folders
// and names hold Cyrillic letters and blanks, so every test path does too.
#include <windows.h>

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include "core/path_text.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/system.hpp"
#include "platform/system_error.hpp"
#include "support/temp_dir.hpp"

namespace zm::platform {
namespace {

namespace fs = std::filesystem;

TEST(WindowsFiles, CyrillicFoldersAndFiles) {
  testing::TempDir tmp;
  const fs::path dir = tmp.Path() / UTF8Path("Зенвир Мостин") / UTF8Path("Иван Петров");
  ASSERT_TRUE(MakeDirs(dir));
  ASSERT_TRUE(MakeDirs(dir)) << "an existing folder is no error";
  const fs::path file = dir / UTF8Path("настройки.json");
  ASSERT_TRUE(WriteFileAtomic(file, "первая"));
  ASSERT_TRUE(WriteFileAtomic(file, "вторая")) << "replaces the file whole";
  auto read = ReadFile(file);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(*read, "вторая");
  EXPECT_FALSE(fs::exists(dir / UTF8Path("настройки.json.tmp")));

  auto log = AppendFile::Open(dir / UTF8Path("журнал.log"));
  ASSERT_TRUE(log) << log.error().Text();
  ASSERT_TRUE((*log)->Write("строка 1\n"));
  ASSERT_TRUE((*log)->Write("строка 2\n"));
  EXPECT_EQ((*log)->Size().value_or(-1), int64_t(std::string("строка 1\nстрока 2\n").size()));
  // The log is renamed aside while others may still read it.
  ASSERT_TRUE((*log)->Close());
  ASSERT_TRUE(Rename(dir / UTF8Path("журнал.log"), dir / UTF8Path("журнал.log.1")));
  EXPECT_EQ(ReadFile(dir / UTF8Path("журнал.log.1")).value_or(""), "строка 1\nстрока 2\n");
}

TEST(WindowsFiles, FailuresInTheUsersWords) {
  testing::TempDir tmp;
  const fs::path missing = tmp.Path() / UTF8Path("нет такого.json");
  auto r = ReadFile(missing);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNotExist));
  EXPECT_EQ(r.error().Text(),
            "не удалось открыть " + PathUTF8(missing) + ": нет такого файла или папки [ERROR_FILE_NOT_FOUND]");
  // A file where a folder should be.
  ASSERT_TRUE(WriteFileOwnerOnly(tmp / "файл", "x"));
  auto made = MakeDirs(tmp / "файл");
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().Text().find("не удалось создать папку"), std::string::npos) << made.error().Text();
}

TEST(WindowsFiles, OneLockHolderPerFile) {
  testing::TempDir tmp;
  const fs::path lock = tmp.Path() / UTF8Path("Мостин.lock");
  EXPECT_EQ(LockForProcess(lock).value_or(false), true);
  EXPECT_EQ(LockForProcess(lock).value_or(true), false) << "the second holder is refused";
}

TEST(WindowsSystem, ErrorCodesByTheirWindowsNames) {
  namespace e = boost::asio::error;
  struct Case {
    const char* name;
    boost::system::error_code ec;
    std::string want;
  } cases[] = {
      {"refused", e::connection_refused, "в подключении отказано [WSAECONNREFUSED]"},
      {"timed out", e::timed_out, "время ожидания истекло [WSAETIMEDOUT]"},
      {"no access", {ERROR_ACCESS_DENIED, boost::system::system_category()}, "нет доступа [ERROR_ACCESS_DENIED]"},
      {"disk full", {ERROR_DISK_FULL, boost::system::system_category()}, "на диске нет места [ERROR_DISK_FULL]"},
      {"unknown", {ERROR_OUT_OF_PAPER, boost::system::system_category()}, "системная ошибка [код 28]"},
      {"the C library's", {EACCES, boost::system::generic_category()}, "нет доступа [EACCES]"},
  };
  for (const auto& c : cases) EXPECT_EQ(SystemReason(c.ec), c.want) << c.name;
}

TEST(WindowsSystem, SettingsFolderFromAppData) {
  testing::TempDir tmp;
  const fs::path roaming = tmp.Path() / UTF8Path("Пётр Иванов") / "AppData";
  ASSERT_TRUE(::SetEnvironmentVariableW(L"APPDATA", roaming.c_str()));
  EXPECT_EQ(RoamingAppData().value_or(fs::path()), roaming);
  // A relative value is nobody's folder: the system's own is used.
  ASSERT_TRUE(::SetEnvironmentVariableW(L"APPDATA", L"AppData"));
  auto known = RoamingAppData();
  ASSERT_TRUE(known) << known.error().Text();
  EXPECT_TRUE(known->is_absolute());
}

TEST(WindowsSystem, StartLineWords) {
  EXPECT_EQ(OSWord(), "windows");
  EXPECT_EQ(ArchWord(), "amd64");
  EXPECT_FALSE(HostName().empty());
}

}  // namespace
}  // namespace zm::platform
