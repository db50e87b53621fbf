// The Windows platform layer's own mechanisms, run in Wine: users' folders
// and names hold Cyrillic letters and blanks, so every test path does too.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include "core/path_text.hpp"
#include "platform/files.hpp"
#include "config/config.hpp"
#include "platform/paths.hpp"
#include "platform/secret_box.hpp"
#include "platform/system.hpp"
#include "platform/system_error.hpp"
#include "platform/windows/acl.hpp"
#include "platform/windows/dpapi.hpp"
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
  ASSERT_TRUE(MakeDirs(roaming));
  ASSERT_TRUE(::SetEnvironmentVariableW(L"APPDATA", roaming.c_str()));
  EXPECT_EQ(RoamingAppData().value_or(fs::path()), roaming);
  // A relative value is nobody's folder: the system's own is used.
  ASSERT_TRUE(::SetEnvironmentVariableW(L"APPDATA", L"AppData"));
  auto known = RoamingAppData();
  ASSERT_TRUE(known) << known.error().Text();
  EXPECT_TRUE(known->is_absolute());
}

struct Descriptor {
  PSECURITY_DESCRIPTOR sd = nullptr;
  explicit Descriptor(const wchar_t* sddl) {
    EXPECT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr));
  }
  ~Descriptor() { ::LocalFree(sd); }
};

// Who besides the user, the system and the administrators may change a
// file or folder (Wine keeps only what its permission bits can say, so the
// lists are tried on their own).
TEST(WindowsFiles, WhoElseCanChangeByOwnerAndList) {
  struct Case {
    const char* name;
    const wchar_t* sddl;
    bool dir;
    std::optional<std::string> verdict;
  } cases[] = {
      {"the user's own, as a profile's folder", L"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;FR;;;WD)", true,
       std::nullopt},
      {"everyone may write", L"O:BAD:(A;;FA;;;SY)(A;;FW;;;WD)", false, "файл x открыт на запись всем пользователям"},
      {"everyone may add files to the folder", L"O:BAD:(A;;0x00000002;;;WD)", true,
       "папка x открыта на запись всем пользователям"},
      {"users may write", L"O:BAD:(A;;FA;;;SY)(A;;FW;;;BU)", false,
       "файл x открыт на запись пользователю или группе BUILTIN\\Users"},
      {"users may delete it", L"O:BAD:(A;;SD;;;BU)", false,
       "файл x открыт на запись пользователю или группе BUILTIN\\Users"},
      {"users may read and run", L"O:BAD:(A;;FRFX;;;BU)", false, std::nullopt},
      {"a right only for what is made inside later", L"O:BAD:(A;OICIIO;FA;;;WD)", true, std::nullopt},
      {"owned by the users group", L"O:BUD:(A;;FA;;;SY)", false,
       "файл x принадлежит другому пользователю (BUILTIN\\Users)"},
  };
  for (const auto& c : cases) {
    Descriptor d(c.sddl);
    EXPECT_EQ(windows_impl::WhoElseCanChange(d.sd, c.dir, "x"), c.verdict) << c.name;
  }
  SECURITY_DESCRIPTOR noList;
  ::InitializeSecurityDescriptor(&noList, SECURITY_DESCRIPTOR_REVISION);
  ::SetSecurityDescriptorDacl(&noList, TRUE, nullptr, FALSE);
  EXPECT_EQ(windows_impl::WhoElseCanChange(&noList, false, "x"), "файл x открыт на запись всем пользователям")
      << "no list at all lets everyone do anything";
}

TEST(WindowsFiles, TheSettingsFolderIsTheUsersAlone) {
  testing::TempDir tmp;
  const fs::path dir = tmp.Path() / UTF8Path("Пётр Иванов") / UTF8Path("Zenvir Mostin");
  ASSERT_TRUE(MakeDirs(dir));
  const fs::path file = dir / "config.json";
  ASSERT_TRUE(WriteFileAtomic(file, "{}"));
  EXPECT_EQ(OthersCanChange(dir), std::nullopt) << *OthersCanChange(dir);
  EXPECT_EQ(OthersCanChange(file), std::nullopt) << *OthersCanChange(file);
  EXPECT_EQ(OthersCanChange(dir / "нет такого"), std::nullopt) << "nothing there to distrust";
  // Opened to everyone on the file itself.
  Descriptor open(L"D:(A;;FA;;;WD)");
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ::GetSecurityDescriptorDacl(open.sd, &present, &dacl, &defaulted);
  std::wstring path = file.native();
  ASSERT_EQ(::SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl,
                                    nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(OthersCanChange(file), "файл " + PathUTF8(file) + " открыт на запись всем пользователям");
}

TEST(WindowsSecret, SealedForThisUserOnly) {
  auto box = UserSecretBox();
  auto sealed = box->Protect("секрет-устройства");
  ASSERT_TRUE(sealed) << sealed.error().Text();
  EXPECT_TRUE(box->IsProtected(*sealed));
  EXPECT_EQ(sealed->find("секрет"), std::string::npos);
  EXPECT_EQ(box->Unprotect(*sealed).value_or(""), "секрет-устройства");
  EXPECT_EQ(box->Unprotect("plain-old-secret").value_or(""), "plain-old-secret") << "as older files hold it";
  EXPECT_FALSE(box->IsProtected("plain-old-secret"));
  // What another user sealed does not open here: Wine keys the protection
  // by its user name alone, so another entropy stands for another user.
  auto foreign = windows_impl::Seal("чужой секрет", "another user");
  ASSERT_TRUE(foreign);
  auto opened = box->Unprotect(*foreign);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().Text().starts_with("защищённый секрет устройства не открывается этому пользователю Windows"))
      << opened.error().Text();
  EXPECT_FALSE(box->Unprotect("zmdpapi1:не base64"));
}

// Sealed by another user, the secret is kept in the file as it was: the
// computer is not linked until that user's key is back, and nothing is lost.
TEST(WindowsSecret, AForeignSecretIsNeverOverwritten) {
  testing::TempDir tmp;
  const fs::path file = tmp.Path() / UTF8Path("Иван Петров config.json");
  auto foreign = windows_impl::Seal("чужой секрет", "another user");
  ASSERT_TRUE(foreign);
  testing::WriteAll(file, R"({"server": "https://x.example", "secretToken": ")" + *foreign + R"("})");
  auto cfg = config::Config::LoadFrom(file, {UserSecretBox(), "склад"});
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_FALSE((*cfg)->Connected());
  ASSERT_TRUE((*cfg)->SecretLocked());
  EXPECT_NE((*cfg)->SecretLocked()->find("этому пользователю Windows"), std::string::npos);
  ASSERT_TRUE((*cfg)->RotateUIToken());
  EXPECT_NE(testing::ReadAll(file).find(*foreign), std::string::npos);
  // Linked anew, the new secret is sealed for this user.
  ASSERT_TRUE((*cfg)->Bind("https://x.example", "dev", "новый", "ООО", "", 0, ""));
  auto again = config::Config::LoadFrom(file, {UserSecretBox(), "склад"});
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)->Connected());
  EXPECT_EQ((*again)->CurrentBinding().SecretToken, "новый");
}

TEST(WindowsSystem, AMissingAppDataIsSaidNotMade) {
  testing::TempDir tmp;
  const fs::path missing = tmp.Path() / UTF8Path("Пётр Иванов") / "AppData";
  ASSERT_TRUE(::SetEnvironmentVariableW(L"APPDATA", missing.c_str()));
  auto r = RoamingAppData();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "папки " + PathUTF8(missing) + " из переменной APPDATA нет, а настройки Мостина хранятся в ней");
  EXPECT_FALSE(fs::exists(missing));
}

TEST(WindowsSystem, StartLineWords) {
  EXPECT_EQ(OSWord(), "windows");
  EXPECT_EQ(ArchWord(), "amd64");
  EXPECT_FALSE(HostName().empty());
}

}  // namespace
}  // namespace zm::platform
