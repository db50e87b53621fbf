/*
 * Tests the settings store against real files in a temporary folder. Config::LoadFrom reads
 * config.json or writes a first one, changes are made in memory, and a save puts them on the disk;
 * most tests then read the file or load it again to see what got there. FakeBox takes the place of
 * encryption, so a stored secret can be recognised in the text. Much of the code deals with
 * failure: damaged files, a save that cannot happen, secrets that cannot be opened and readers
 * running beside a writer.
 */
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "platform/secret_box.hpp"
#include "support/temp_dir.hpp"

namespace zm::config {
namespace {

using zm::testing::ReadAll;
using zm::testing::TempDir;
using zm::testing::WriteAll;

// Marks values instead of encrypting them, so tests can see what was stored.
class FakeBox : public platform::SecretBox {
 public:
  Result<std::string> Protect(std::string_view plain) override {
    ++protects;
    return "sealed:" + std::string(plain);
  }
  Result<std::string> Unprotect(std::string_view stored) override {
    // A value without the mark is handed back as it is, which is how a secret stored in plain text
    // still loads.
    if (!IsProtected(stored)) return std::string(stored);
    if (!keyed) return Fail("нет ключа защиты секрета");
    // Seven is the length of "sealed:", so "sealed:s3cret" gives "s3cret".
    return std::string(stored.substr(7));
  }
  bool keyed = true;  // false: the key is missing
  // Counts the sealings, so a test can show that a save made none.
  int protects = 0;
  bool IsProtected(std::string_view stored) const override { return stored.starts_with("sealed:"); }
};

// Every call makes a new box. A test that has to change the box after loading builds its own
// Environment instead.
Environment env(std::string host = "склад-1") { return {std::make_shared<FakeBox>(), std::move(host)}; }

class ConfigTest : public ::testing::Test {
 protected:
  // Each call builds a separate Config from the same file, so a second load shows what reached the
  // disk and not what the first one holds in memory. A failed load fails the test and gives null.
  std::unique_ptr<Config> load() {
    auto c = Config::LoadFrom(dir / "config.json", env());
    EXPECT_TRUE(c) << (c ? "" : c.error().Text());
    return c ? std::move(*c) : nullptr;
  }
  std::string file() { return ReadAll(dir / "config.json"); }
  TempDir dir;
};

TEST_F(ConfigTest, FirstStartWritesDefaultsInFileOrder) {
  auto cfg = load();
  Data d = cfg->Snapshot();
  EXPECT_TRUE(std::regex_match(d.DeviceID, std::regex("[0-9a-f]{32}")));
  EXPECT_TRUE(std::regex_match(d.UIToken, std::regex("[0-9a-f]{48}")));
  // The text is compared whole, so key order, indent and the missing final newline all count.
  // Lists not set yet are written as null, while the empty profile map is {}.
  const std::string want = "{\n"
                           "  \"server\": \"\",\n"
                           "  \"deviceId\": \"" + d.DeviceID + "\",\n"
                           "  \"deviceName\": \"склад-1\",\n"
                           "  \"secretToken\": \"\",\n"
                           "  \"companyName\": \"\",\n"
                           "  \"pollSeconds\": 2,\n"
                           "  \"uiPort\": 38111,\n"
                           "  \"uiToken\": \"" + d.UIToken + "\",\n"
                           "  \"manifestUrl\": \"" + DefaultManifestURL() + "\",\n"
                           "  \"autostart\": false,\n"
                           "  \"hidden\": null,\n"
                           "  \"included\": null,\n"
                           "  \"profiles\": {},\n"
                           "  \"network\": null,\n"
                           "  \"scales\": null\n"
                           "}";
  EXPECT_EQ(file(), want);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "config.json").c_str(), &st), 0);
  // The file holds the secret and the page token, so its owner alone may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second load changes nothing.
  auto again = load();
  EXPECT_EQ(file(), want);
}

TEST_F(ConfigTest, HostNameMissingGivesComputer) {
  auto cfg = Config::LoadFrom(dir / "config.json", env(""));
  ASSERT_TRUE(cfg);
  EXPECT_EQ((*cfg)->Snapshot().DeviceName, "Компьютер");
}

TEST_F(ConfigTest, FullRecordRoundTripsWithEscapesAndOmissions) {
  auto cfg = load();
  cfg->Update([](Data& d) {
    d.CompanyINN = "7700000000";
    d.CompanyID = 42;
    d.LinkedBy = "a&b@example.ru";
    // The empty second field should be left out of the file, as the check on "revoked" below
    // shows.
    d.Revoked = RevokedLink{"ООО <Ромашка>", ""};
    d.ShortcutOffered = true;
    // An empty list is not the same as an unset one: it must be written as [] and not as null.
    d.Hidden = std::vector<std::string>{};
    Profile p = DefaultProfile();
    p.OffsetXMm = 1.5;
    p.CompressLarge = true;
    d.Profiles["tcp:b:9100"] = p;
    d.Profiles["spooler:A"] = DefaultProfile();
    d.CryptoPro.Decided = true;
    d.StationLAN = true;
    d.StationLANPort = 5443;
    d.ExtraOrigins = {"https://dev.local"};
  });
  ASSERT_TRUE(cfg->AddScale({.Name = "Весы", .Kind = "tcp", .Host = "10.0.0.7", .Port = 5001}));
  ASSERT_TRUE(cfg->Save());
  std::string text = file();
  EXPECT_NE(text.find("\"linkedBy\": \"a\\u0026b@example.ru\""), std::string::npos);
  EXPECT_NE(text.find("\"revoked\": {\n    \"companyName\": \"ООО \\u003cРомашка\\u003e\"\n  }"), std::string::npos);
  EXPECT_NE(text.find("\"hidden\": [],"), std::string::npos);
  // The tcp profile was added first, yet the spooler one comes first in the file: profiles are
  // written in key order, not in order of insertion.
  EXPECT_LT(text.find("\"spooler:A\""), text.find("\"tcp:b:9100\""));
  EXPECT_NE(text.find("\"offsetXMm\": 1.5,"), std::string::npos);
  EXPECT_NE(text.find("\"cryptoPro\": {\n    \"decided\": true\n  }"), std::string::npos);
  // The key was not given to AddScale. It is built from the kind, host and port.
  EXPECT_NE(text.find("{\n      \"key\": \"scale-tcp:10.0.0.7:5001\",\n      \"name\": \"Весы\",\n      \"kind\": \"tcp\","),
            std::string::npos);
  EXPECT_NE(text.back(), '\n');
  auto again = load();
  Data a = cfg->Snapshot(), b = again->Snapshot();
  // Comparing the encoded texts covers every field that is written, without naming each one.
  EXPECT_EQ(Encode(a), Encode(b));
}

TEST_F(ConfigTest, DamagedFileIsReportedAndLeftAlone) {
  WriteAll(dir / "config.json", "{\"server\": ");
  auto cfg = Config::LoadFrom(dir / "config.json", env());
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(cfg.error().Text().starts_with("config.json повреждён: ")) << cfg.error().Text();
  // Writing defaults over a damaged file would lose the link to the server, so the load must fail
  // and leave the bytes alone.
  EXPECT_EQ(file(), "{\"server\": ");

  // This is valid JSON with a wrong type: a string where a whole number belongs. The error has to
  // name the field and both types.
  WriteAll(dir / "config.json", "{\"uiPort\": \"38111\"}");
  cfg = Config::LoadFrom(dir / "config.json", env());
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Text(), "config.json повреждён: поле «uiPort»: ожидалось: целое число, получено: строка");
}

TEST_F(ConfigTest, StoredValuesAreNormalizedOnUse) {
  // The file is read as it stands, and the unknown key does not make the load fail. The odd values
  // are put right when ProfileFor returns the profile: dpi 250 becomes 203 and offset 12.34
  // becomes 10.
  WriteAll(dir / "config.json", R"({"profiles": {"spooler:X": {"language": "ZPL", "dpi": 250, "darkness": 20,
      "speed": -3, "labelWidthMm": 1000, "offsetXMm": 12.34}}, "unknownKey": [1, 2]})");
  auto cfg = load();
  Profile p = cfg->ProfileFor("spooler:X", DefaultProfile());
  EXPECT_EQ(p.Language, "tspl");
  EXPECT_EQ(p.DPI, 203);
  EXPECT_EQ(p.Darkness, 15);
  EXPECT_EQ(p.Speed, 1);
  EXPECT_EQ(p.LabelWidthMm, 300);
  EXPECT_EQ(p.OffsetXMm, 10);
  // Keys missing from a stored profile read as zero, not as the defaults.
  EXPECT_EQ(p.Direction, 0);
  EXPECT_EQ(p.GapMm, 0);
  Profile fallback = DefaultProfile();
  fallback.DPI = 300;
  // A key with no stored profile returns the caller's fallback, here with its 300 dpi.
  EXPECT_EQ(cfg->ProfileFor("spooler:none", fallback).DPI, 300);
}

TEST_F(ConfigTest, FailedSaveLeavesThePreviousFile) {
  auto cfg = load();
  std::vector<std::string> told;
  cfg->OnSaveFailed([&](const Error& e) { told.push_back(e.Text()); });
  std::string before = file();
  // A folder under the temporary name blocks the first step of a save, so config.json is not
  // touched.
  std::filesystem::create_directory(dir / "config.json.tmp");  // the write cannot happen
  cfg->Update([](Data& d) { d.Server = "https://changed"; });
  auto r = cfg->Save();
  ASSERT_FALSE(r);
  // The callback is told once, with the same text that Save returns.
  EXPECT_EQ(told, std::vector<std::string>{r.error().Text()});
  EXPECT_EQ(file(), before);
  EXPECT_EQ(cfg->Snapshot().Server, "https://changed");  // memory keeps the change

  // Except the page token: the one on the disk is what a second copy opens
  // the page with, so it stays in use.
  const std::string token = cfg->Snapshot().UIToken;
  // The rotation fails because its save fails, and the new token must be dropped from memory
  // again.
  EXPECT_FALSE(cfg->RotateUIToken());
  EXPECT_EQ(cfg->Snapshot().UIToken, token);
  std::filesystem::remove(dir / "config.json.tmp");
  ASSERT_TRUE(cfg->RotateUIToken());
  EXPECT_NE(cfg->Snapshot().UIToken, token);
}

// Runs in a child with a mount namespace of its own: a 64 KiB tmpfs over the
// settings folder, filled up. Returns what went wrong, or "".
std::string saveOnAFullDisk(const std::filesystem::path& dir) {
  // Marking the whole tree private keeps the tmpfs from spreading to the parent's mounts, where it
  // would cover the folder there too. Any step refused here means the test cannot run, not that it
  // failed.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0)
    return "skip";
  // The new tmpfs is empty, so this load writes the defaults while there is still room. They are
  // the old file that must survive.
  auto cfg = Config::LoadFrom(dir / "config.json", env());
  if (!cfg) return "load: " + cfg.error().Text();
  std::string before = ReadAll(dir / "config.json");
  {
    std::ofstream filler(dir / "filler", std::ios::binary);
    std::string block(1024, 'x');
    // Each 1 KiB block is flushed at once, so a full disk shows up here instead of staying hidden
    // in the stream's buffer.
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
    }
  }
  (*cfg)->Update([](Data& d) { d.DeviceName = std::string(8192, 'n'); });
  // The filler stopped at the first 1 KiB that did not fit, so a text with a name of 8192 bytes
  // cannot fit either.
  auto r = (*cfg)->Save();
  if (r) return "the save succeeded on a full disk";
  if (r.error().Text().find("на диске нет места") == std::string::npos) return "error: " + r.error().Text();
  if (ReadAll(dir / "config.json") != before) return "the old file changed";
  if (std::filesystem::exists(dir / "config.json.tmp")) return "the partial copy stayed";
  std::filesystem::remove(dir / "filler");
  // The long name is still in memory, so the same Config can save it once the filler is gone, with
  // no second Update.
  if (auto again = (*cfg)->Save(); !again) return "after space came back: " + again.error().Text();
  return ReadAll(dir / "config.json").find(std::string(8192, 'n')) == std::string::npos ? "not saved after all" : "";
}

TEST_F(ConfigTest, AFullDiskKeepsTheOldFile) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The mounts are changed in a child process, so the test runner keeps its own view of the files.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child sends its result through the pipe and leaves by _exit, which runs no destructors.
    // Otherwise its copy of the fixture could remove the folder that the parent still uses.
    std::string out = saveOnAFullDisk(dir.Path());
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  // The read ends when no write end is open any more, which is why the parent closes its own copy
  // first. Reading before waitpid also keeps the child from blocking on a full pipe.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (out == "skip") GTEST_SKIP() << "no private mount namespace here (needs root)";
  EXPECT_EQ(out, "");
}

TEST_F(ConfigTest, ASecretFromSettingsOthersCanChangeIsKeptButNotUsed) {
  const std::string stored = R"({"server":"https://api.x","deviceId":"d","secretToken":"sealed:s3cret"})";
  // Each row opens up either the folder or the file itself, and expects a reason that names the
  // one at fault.
  struct Case {
    std::string name;
    std::filesystem::path target;
    mode_t mode;
    std::string reason;
  };
  std::vector<Case> cases{
      {"folder", dir.Path(), 0777, "папка " + dir.Path().string() + " открыта на запись всем пользователям"},
      {"file", dir / "config.json", 0666, "файл " + (dir / "config.json").string() + " открыт на запись всем пользователям"},
  };
  for (const auto& c : cases) {
    WriteAll(dir / "config.json", stored);
    ::chmod(c.target.c_str(), c.mode);
    // The permissions are judged during the load. The folder is closed again right after it, but
    // the verdict stays until a new link is made.
    auto cfg = load();
    ::chmod(dir.Path().c_str(), 0700);
    EXPECT_FALSE(cfg->Connected()) << c.name;
    EXPECT_EQ(cfg->SecretUnsafe(), c.reason);
    // An unsafe secret is a state apart from a locked one: the key is there, but the file cannot
    // be relied on.
    EXPECT_FALSE(cfg->SecretLocked()) << c.name;
    EXPECT_FALSE(cfg->ReopenSecret()) << c.name;  // mended permissions count at the next start
    ASSERT_TRUE(cfg->RotateUIToken());
    // The rotation rewrites the file, and the stored secret must go back in its sealed form
    // although it is not in use.
    EXPECT_NE(file().find("\"secretToken\": \"sealed:s3cret\""), std::string::npos) << file();
    // A new link brings a secret that did not come from the doubtful file, so the device connects
    // and the warning goes.
    ASSERT_TRUE(cfg->Bind("https://api.x", "d", "new", "", "", 0, ""));
    EXPECT_TRUE(cfg->Connected()) << c.name;
    EXPECT_FALSE(cfg->SecretUnsafe()) << c.name;
  }
}

TEST_F(ConfigTest, SecretIsStoredProtectedAndPlainOnesAreUpgraded) {
  WriteAll(dir / "config.json", R"({"server": "https://api.x", "secretToken": "plain-secret", "deviceId": "d1"})");
  auto cfg = load();
  EXPECT_EQ(cfg->CurrentBinding().SecretToken, "plain-secret");
  EXPECT_TRUE(cfg->Connected());
  // Rotating the token saves the whole record, and that save is what seals the plain secret.
  ASSERT_TRUE(cfg->RotateUIToken());
  EXPECT_NE(file().find("\"secretToken\": \"sealed:plain-secret\""), std::string::npos);
  auto again = load();
  EXPECT_EQ(again->CurrentBinding().SecretToken, "plain-secret");
}

TEST_F(ConfigTest, ASecretThatDoesNotOpenIsKeptUntilItDoes) {
  const std::string stored = R"({"server":"https://api.x","deviceId":"d","secretToken":"sealed:s3cret"})";
  // The test and the Config share this box, so flipping keyed makes the key vanish or return while
  // the Config is in use.
  auto box = std::make_shared<FakeBox>();
  box->keyed = false;
  // Puts the file back to its starting text and loads it. The result is taken without a check,
  // since a secret that does not open must not fail the load.
  auto open = [&] {
    WriteAll(dir / "config.json", stored);
    return std::move(*Config::LoadFrom(dir / "config.json", {box, "склад-1"}));
  };
  auto cfg = open();
  EXPECT_FALSE(cfg->Connected());
  // The reason is the error from Unprotect, passed on unchanged.
  EXPECT_EQ(cfg->SecretLocked(), "нет ключа защиты секрета");
  ASSERT_TRUE(cfg->RotateUIToken());
  EXPECT_NE(file().find("\"secretToken\": \"sealed:s3cret\""), std::string::npos) << file();
  EXPECT_EQ(box->protects, 0);  // nothing sealed anew, so no key made for it
  EXPECT_FALSE(cfg->ReopenSecret());

  box->keyed = true;
  // With the key back, the kept text opens in place, with no new load.
  ASSERT_TRUE(cfg->ReopenSecret());
  EXPECT_TRUE(cfg->Connected());
  EXPECT_EQ(cfg->CurrentBinding().SecretToken, "s3cret");
  EXPECT_FALSE(cfg->SecretLocked());

  // A new link or an unlink replaces a kept secret.
  for (bool link : {true, false}) {
    box->keyed = false;
    cfg = open();
    ASSERT_TRUE(link ? cfg->Bind("https://api.x", "d", "new", "", "", 0, "") : cfg->Unbind(std::nullopt));
    EXPECT_FALSE(cfg->SecretLocked()) << link;
    EXPECT_NE(file().find(link ? "\"secretToken\": \"sealed:new\"" : "\"secretToken\": \"\""), std::string::npos) << file();
    box->keyed = true;
    // The key is back, but the old sealed text was replaced, so there is nothing to reopen. If it
    // were still kept, an unlinked device would connect again.
    EXPECT_FALSE(cfg->ReopenSecret()) << link;
    EXPECT_EQ(cfg->Connected(), link);
  }
}

TEST_F(ConfigTest, BindAndUnbind) {
  auto cfg = load();
  // Followers see the new binding, and may read the configuration.
  std::vector<std::string> told;
  // The callback reads the binding back, so it must not be called under a lock that CurrentBinding
  // also takes, or the two would deadlock.
  cfg->OnBindingChanged([&] { told.push_back(cfg->CurrentBinding().SecretToken); });
  std::string device = cfg->Snapshot().DeviceID;
  ASSERT_TRUE(cfg->Bind("https://api.x", device, "s3cret", "ООО Ромашка", "7700", 9, "boss@x.ru"));
  EXPECT_TRUE(cfg->Connected());
  ASSERT_TRUE(cfg->Unbind(RevokedLink{"ООО Ромашка", "2026-01-01T00:00:00Z"}));
  Data d = load()->Snapshot();
  // Unbinding keeps the server and the device's identity for a later link; the secret and the
  // company's details are cleared.
  EXPECT_EQ(d.Server, "https://api.x");
  EXPECT_EQ(d.DeviceID, device);
  EXPECT_EQ(d.SecretToken, "");
  EXPECT_EQ(d.CompanyName, "");
  EXPECT_EQ(d.CompanyINN, "");
  EXPECT_EQ(d.CompanyID, 0);
  EXPECT_EQ(d.LinkedBy, "");
  ASSERT_TRUE(d.Revoked);
  EXPECT_EQ(d.Revoked->At, "2026-01-01T00:00:00Z");
  EXPECT_FALSE(cfg->Connected());
  // A new bind clears the revocation record.
  ASSERT_TRUE(cfg->Bind("https://api.y", device, "s", "", "", 0, ""));
  EXPECT_FALSE(cfg->Snapshot().Revoked);
  // A binding that could not be saved is the one in use all the same.
  std::filesystem::create_directory(dir / "config.json.tmp");
  EXPECT_FALSE(cfg->Bind("https://api.z", device, "unsaved", "", "", 0, ""));
  // One entry per change: bind, unbind with its empty secret, the second bind, and the bind whose
  // save failed.
  EXPECT_EQ(told, (std::vector<std::string>{"s3cret", "", "s", "unsaved"}));
}

TEST_F(ConfigTest, NoReaderSeesHalfABinding) {
  auto cfg = load();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 300 && !stop; ++i) {
      // The writer switches between two sets whose fields end in the same digit, so a mix such as
      // server1 with secret0 gives itself away.
      std::string n = std::to_string(i % 2);
      (void)cfg->Bind("server" + n, "device" + n, "secret" + n, "", "", 0, "");
    }
    stop = true;
  });
  while (!stop) {
    Binding b = cfg->CurrentBinding();
    // Until the first Bind the server is empty and there is no last character to compare.
    if (b.Server.empty()) continue;
    char n = b.Server.back();
    ASSERT_EQ(b.DeviceID.back(), n);
    ASSERT_EQ(b.SecretToken.back(), n);
  }
  writer.join();
}

TEST_F(ConfigTest, NetworkPrinters) {
  auto cfg = load();
  // The address is trimmed, port 0 becomes 9100, and the empty name is filled in from the address.
  auto n = cfg->AddNetwork("", "  10.0.0.5  ", 0);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Key, "tcp:10.0.0.5:9100");
  EXPECT_EQ(n->Name, "Сетевой принтер 10.0.0.5");
  ASSERT_TRUE(cfg->AddNetwork("Склад", "10.0.0.5", 9100));
  // Port 70000 is above 65535, the highest there is, so it also falls back to 9100. The call
  // before it gives a known key and so replaces that entry instead of adding one.
  ASSERT_TRUE(cfg->AddNetwork("", "10.0.0.6", 70000));
  auto list = *cfg->Snapshot().Network;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "Склад");  // replaced in place
  EXPECT_EQ(list[1].Key, "tcp:10.0.0.6:9100");
  EXPECT_EQ(cfg->AddNetwork("x", "  ", 9100).error().Text(), "не указан адрес принтера");
  EXPECT_TRUE(cfg->RemoveNetwork("tcp:10.0.0.5:9100"));
  EXPECT_FALSE(cfg->RemoveNetwork("tcp:10.0.0.5:9100"));
  EXPECT_EQ(cfg->Snapshot().Network->at(0).Key, "tcp:10.0.0.6:9100");
}

TEST_F(ConfigTest, Scales) {
  auto cfg = load();
  struct Case {
    Scale in;
    std::string key, name, error;
  };
  // Serial names are trimmed, and " com3" becomes COM3, but a device path keeps its case. COM and
  // /dev/tty are refused, as they have nothing after the prefix to tell which port is meant.
  const Case cases[] = {
      {{.Kind = "serial", .Serial = " com3"}, "scale-serial:COM3", "Весы на COM3", ""},
      {{.Kind = "serial", .Serial = "/dev/ttyUSB0"}, "scale-serial:/dev/ttyUSB0", "Весы на /dev/ttyUSB0", ""},
      {{.Kind = "serial", .Serial = "COM"}, "", "", "не выбран COM-порт весов"},
      {{.Kind = "serial", .Serial = "/dev/tty"}, "", "", "не выбран COM-порт весов"},
      {{.Kind = "tcp", .Host = " 10.0.0.9 ", .Port = 5001, .Serial = "COM1"}, "scale-tcp:10.0.0.9:5001", "Весы 10.0.0.9", ""},
      {{.Kind = "tcp", .Host = "", .Port = 5001}, "", "", "не указан адрес весов"},
      {{.Kind = "tcp", .Host = "h", .Port = 0}, "", "", "не указан порт весов: он есть в настройках весов или в документации"},
      {{.Kind = "usb"}, "", "", "неизвестный способ подключения весов"},
  };
  for (const auto& c : cases) {
    auto r = cfg->AddScale(c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Key, c.key);
    EXPECT_EQ(r->Name, c.name);
    // A scale keeps the address of its own kind only: the tcp row also gives COM1, which must be
    // dropped.
    EXPECT_TRUE(r->Serial.empty() || r->Host.empty());
  }
  EXPECT_EQ(cfg->ScaleList().size(), 3u);
  EXPECT_TRUE(cfg->SetScaleLine("scale-serial:COM3", "9600 8N1"));
  // The result says whether something changed, so storing the same line twice gives false, and so
  // does an unknown key.
  EXPECT_FALSE(cfg->SetScaleLine("scale-serial:COM3", "9600 8N1"));
  EXPECT_FALSE(cfg->SetScaleLine("scale-serial:COM9", "9600 8N1"));
  // Adding again replaces the entry and forgets the remembered line.
  ASSERT_TRUE(cfg->AddScale({.Name = "Новое имя", .Kind = "serial", .Serial = "COM3", .Line = "x"}));
  auto s = cfg->ScaleByKey("scale-serial:COM3");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Name, "Новое имя");
  EXPECT_EQ(s->Line, "");
  // The replaced entry keeps its place at the front and does not move to the end.
  EXPECT_EQ(cfg->ScaleList().front().Key, "scale-serial:COM3");
  EXPECT_TRUE(cfg->RemoveScale("scale-serial:COM3"));
  EXPECT_FALSE(cfg->ScaleByKey("scale-serial:COM3"));
}

TEST(Toggle, RemovesEveryOccurrenceAndSorts) {
  KeyList list = std::vector<std::string>{"b", "a", "b"};
  // Both copies of "b" are taken out before one is added, so {b, a, b} becomes {a, b}. Switching
  // it off leaves {a}.
  EXPECT_EQ(toggle(list, "b", true), (KeyList{{"a", "b"}}));
  EXPECT_EQ(toggle(list, "b", false), (KeyList{{"a"}}));
  EXPECT_EQ(toggle(std::nullopt, "c", true), (KeyList{{"c"}}));
  // Removing the last key gives an unset list, not an empty one.
  EXPECT_EQ(toggle(KeyList{{"c"}}, "c", false), std::nullopt);
}

TEST_F(ConfigTest, StationAndCryptoPro) {
  auto cfg = load();
  ASSERT_TRUE(cfg->SetStationLAN(true));
  EXPECT_TRUE(cfg->StationLANEnabled());
  ASSERT_TRUE(cfg->SetCryptoProSites({"https://*.x.ru"}, true, false));
  auto [sites, decided] = cfg->CryptoProSites();
  EXPECT_EQ(sites, std::vector<std::string>{"https://*.x.ru"});
  EXPECT_TRUE(decided);
  EXPECT_FALSE(cfg->CryptoProDeclined());
  Data d = load()->Snapshot();
  EXPECT_TRUE(d.StationLAN);
  // The sites have to be found under Added after a load from the disk, not just in the memory of
  // the first Config.
  EXPECT_EQ(d.CryptoPro.Added, sites);
}

}  // namespace
}  // namespace zm::config
