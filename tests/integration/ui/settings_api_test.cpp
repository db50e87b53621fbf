// The settings page's own API against the running program: network printers,
// scales, label profiles, the reporting switch, the status snapshot and the log.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "printer-sink/sink.hpp"
#include "scale-sim/server.hpp"
#include "scale-sim/sim.hpp"
#include "support/program.hpp"

namespace zm {
namespace {

using namespace std::chrono_literals;
using testing::HttpReply;

// The answers are compared as whole strings, so the key order (error, then ok) and the closing
// newline are part of what is expected.
std::string errorBody(const std::string& text) { return json::Write(json::Object{{"error", text}, {"ok", false}}) + "\n"; }
const std::string kOK = "{\"ok\":true}\n";

// One request of a table and the answer it must get.
struct ActionCase {
  // Goes into SCOPED_TRACE, so a failed expectation names its row.
  std::string name;
  json::Object body;
  int status;
  std::string answer;
};

// Each test gets a fixture of its own, and with it a fresh program and sink, so nothing stored by
// one test is seen by another.
class SettingsAPI : public ::testing::Test {
 protected:
  // The sink is a member and already has its port here, which lets the starting config name a
  // printer at a real local address. That printer is entry 0 of the network list in the tests
  // below.
  void SetUp() override {
    printerKey = "tcp:127.0.0.1:" + std::to_string(sink.Port());
    program = std::make_unique<testing::Program>(
        ZM_BINARY, json::Object{{"server", "https://api.example"},
                                {"secretToken", "s"},
                                {"network", json::Array{json::Object{{"key", printerKey},
                                                                     {"name", "Склад"},
                                                                     {"host", "127.0.0.1"},
                                                                     {"port", sink.Port()}}}}});
  }
  // Takes an object, so the body is well-formed JSON by construction; a malformed body has to go
  // through program->Page directly.
  HttpReply post(const std::string& target, const json::Object& body) {
    return program->Page("POST", target, json::Write(body));
  }
  // N is deduced from the array, so a table needs no separate count. The rows run in order against
  // one program: what an accepted row stores is still there for the rows and checks after it.
  template <size_t N>
  void expectAnswers(const std::string& target, const ActionCase (&cases)[N]) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      HttpReply r = post(target, c.body);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, c.answer);
    }
  }
  // A list missing from the config reads as an empty array, so a test can check for "no entries"
  // whether the program drops the key or keeps an empty list.
  json::Array configList(const char* name) {
    auto cfg = program->Config();
    return cfg.as_object().contains(name) ? cfg.at(name).as_array() : json::Array{};
  }
  json::Value status() { return *json::Parse(program->Page("GET", "/api/status").body); }

  // Declared before program, so it is destroyed after it: members go in reverse order, and the
  // printer's port outlives the process that may use it.
  tools::PrinterSink sink;
  std::string printerKey;
  std::unique_ptr<testing::Program> program;
};

TEST_F(SettingsAPI, NetworkPrinters) {
  // Of these rows just the port 0 one changes the list. The seeded printer plus that one make the
  // two entries expected below, which also shows that the refused rows and the unknown removal
  // left the list alone.
  const ActionCase cases[] = {
      {"blank host", {{"action", "add"}, {"host", " "}}, 400, errorBody("не указан адрес принтера")},
      {"unknown action", {{"action", "rename"}}, 400, errorBody("неизвестное действие")},
      {"port 0 means 9100", {{"action", "add"}, {"name", "Цех"}, {"host", "10.0.0.7"}, {"port", 0}}, 200, kOK},
      {"removing an unknown key", {{"action", "remove"}, {"key", "tcp:10.9.9.9:9100"}}, 200, kOK},
  };
  expectAnswers("/api/network", cases);
  EXPECT_EQ(program->Page("POST", "/api/network", "[").body, errorBody("неверный запрос"));
  auto net = configList("network");
  ASSERT_EQ(net.size(), 2u);
  // The whole entry is compared, so a missing or extra field fails too. Port 0 must be replaced
  // before the key is built: the key ends in 9100, not 0.
  EXPECT_EQ(net[1], (json::Value(json::Object{{"key", "tcp:10.0.0.7:9100"}, {"name", "Цех"}, {"host", "10.0.0.7"}, {"port", 9100}})));
  // The registry is refreshed: the page sees the new printer at once.
  auto st = status();
  ASSERT_EQ(st.at("printers").as_array().size(), 2u);
  EXPECT_EQ(st.at("network").at(1).at("key").as_string(), "tcp:10.0.0.7:9100");

  // Removes the seeded printer, entry 0, so the one added above moves from index 1 to index 0.
  EXPECT_EQ(post("/api/network", {{"action", "remove"}, {"key", printerKey}}).body, kOK);
  net = configList("network");
  ASSERT_EQ(net.size(), 1u);
  EXPECT_EQ(net[0].at("key").as_string(), "tcp:10.0.0.7:9100");
}

TEST_F(SettingsAPI, Scales) {
  // The refused rows come first and the single accepted one last, so a list of one entry
  // afterwards proves that no refused row was stored. The accepted row gives no port, and 1111
  // must then appear both in the key and in the port field.
  const ActionCase cases[] = {
      {"unknown model", {{"action", "add"}, {"driver", "vesy-3000"}, {"kind", "tcp"}, {"host", "10.0.0.8"}}, 400,
       errorBody("не выбрана модель весов")},
      {"link model on a serial port",
       {{"action", "add"}, {"driver", "network"}, {"kind", "serial"}, {"serial", "/dev/ttyUSB0"}}, 400,
       errorBody("эти весы подключаются к Мостину только по сети")},
      {"no host", {{"action", "add"}, {"driver", "mertech-m-er"}, {"kind", "tcp"}}, 400, errorBody("не указан адрес весов")},
      {"unknown action", {{"action", "weigh"}}, 400, errorBody("неизвестное действие")},
      {"MERTECH on its default port", {{"action", "add"}, {"driver", "mertech-m-er"}, {"kind", "tcp"}, {"host", "10.0.0.8"}}, 200,
       kOK},
  };
  expectAnswers("/api/scales", cases);
  auto list = configList("scales");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("key").as_string(), "scale-tcp:10.0.0.8:1111");
  EXPECT_EQ(list[0].at("port").as_int64(), 1111);
  // Read from the running program without a restart, so the added scale has to reach the live
  // snapshot as well as the config.
  EXPECT_EQ(status().at("scales").at(0).at("key").as_string(), "scale-tcp:10.0.0.8:1111");

  EXPECT_EQ(post("/api/scales", {{"action", "remove"}, {"key", "scale-tcp:10.0.0.8:1111"}}).body, kOK);
  EXPECT_TRUE(configList("scales").empty());
}

TEST_F(SettingsAPI, ScaleCheck) {
  std::shared_ptr<scalesim::Scale> scale(scalesim::Scale::Make("massa-k-100"));
  scalesim::Server server(scale);
  // The port is known only once the simulator listens, and both the add request and the expected
  // key are built from it.
  int port = server.ListenTCP();
  server.Start();
  json::Object add{{"action", "add"}, {"driver", "massa-k-100"}, {"kind", "tcp"}, {"host", "127.0.0.1"}, {"port", port}};
  ASSERT_EQ(post("/api/scales", add).body, kOK);
  std::string key = "scale-tcp:127.0.0.1:" + std::to_string(port);
  HttpReply ok = post("/api/scales", {{"action", "check"}, {"key", key}});
  EXPECT_EQ(ok.status, 200) << ok.body;
  // This key was never added. The refusal is matched by its status and "ok":false alone, which
  // leaves the wording of the error free to change.
  HttpReply unknown = post("/api/scales", {{"action", "check"}, {"key", "scale-tcp:127.0.0.1:1"}});
  EXPECT_EQ(unknown.status, 502);
  EXPECT_NE(unknown.body.find("\"ok\":false"), std::string::npos);
}

TEST_F(SettingsAPI, ProfileIsNormalizedAndStored) {
  // A mix of values to be corrected and values to be kept; the expected result below lists the
  // same fields in the same order for comparison.
  json::Object profile{{"language", "zpl"},   {"dpi", 250},         {"darkness", 40},       {"speed", 0},
                       {"gapMm", 3},          {"direction", 0},     {"offsetXMm", 1.26},    {"offsetYMm", -30},
                       {"labelWidthMm", 43.3}, {"labelHeightMm", 0}, {"compressLarge", true}};
  HttpReply r = post("/api/profile", {{"key", printerKey}, {"profile", profile}});
  ASSERT_EQ(r.status, 200) << r.body;
  // Out-of-range numbers are replaced, not refused: dpi 250 becomes 203, darkness 40 becomes 15,
  // speed 0 becomes 4, offset -30 becomes -10 and height 0 becomes 30. Sizes are rounded: 1.26 to
  // 1.3 and 43.3 to 43.5. Language, gap, direction and compressLarge pass through unchanged.
  json::Object want{{"language", "zpl"},    {"dpi", 203},          {"darkness", 15},    {"speed", 4},
                    {"gapMm", 3},           {"direction", 0},      {"offsetXMm", 1.3},  {"offsetYMm", -10},
                    {"labelWidthMm", 43.5}, {"labelHeightMm", 30}, {"compressLarge", true}};
  auto answer = json::Parse(r.body);
  // The answer carries the corrected profile and the config must hold the same one, so the page
  // can show what was really stored.
  EXPECT_EQ(answer->at("profile"), json::Value(want)) << r.body;
  EXPECT_EQ(program->Config().at("profiles").at(printerKey), json::Value(want));
  EXPECT_EQ(post("/api/profile", {{"profile", profile}}).body, errorBody("не указан принтер"));
}

TEST_F(SettingsAPI, ReportingSwitch) {
  // A key that matches no printer is an error here, unlike removal in /api/network, which answers
  // ok for an unknown key.
  EXPECT_EQ(post("/api/reported", {{"key", "tcp:10.1.1.1:9100"}, {"reported", false}}).body, errorBody("принтер не найден"));
  EXPECT_EQ(post("/api/reported", {{"reported", false}}).body, errorBody("не указан принтер"));
  ASSERT_EQ(post("/api/reported", {{"key", printerKey}, {"reported", false}}).body, kOK);
  // The config records the exceptions: a list of the keys switched off, not a flag on each
  // printer.
  EXPECT_EQ(program->Config().at("hidden"), json::Value(json::Array{json::Value(printerKey)}));
  // The sole printer is switched off, so the cabinet's list is empty, while the page's status
  // still shows it and lets the user switch it back on.
  EXPECT_EQ(program->Cabinet("GET", "/local/v1/printers").body, "{\"printers\":[]}\n");
  // A copy, not a reference: status() returns a temporary that is gone at the end of this
  // statement.
  auto view = status().at("printers").at(0);
  EXPECT_TRUE(view.at("hidden").as_bool());
  EXPECT_FALSE(view.at("reported").as_bool());
  ASSERT_EQ(post("/api/reported", {{"key", printerKey}, {"reported", true}}).body, kOK);
  EXPECT_TRUE(status().at("printers").at(0).at("reported").as_bool());
  EXPECT_EQ(program->Page("POST", "/api/refresh").body, kOK);
}

TEST_F(SettingsAPI, StatusSnapshot) {
  auto st = status();
  std::vector<std::string> keys;
  for (const auto& kv : st.as_object()) keys.emplace_back(kv.key());
  // Compared as a vector, so the order counts as well as the names. A new status field must be
  // added here at the place where the program writes it.
  const std::vector<std::string> want{"version",  "releases", "connected",  "server", "companyName", "companyInn",
                                      "linkedBy", "deviceName", "deviceId", "autostart", "shortcut", "cryptoPro",
                                      "configPath", "agent",  "printers",   "network", "scales",      "scaleLinks",
                                      "scaleModels", "serialPorts", "texts", "cabinetPage"};
  EXPECT_EQ(keys, want);
  // The carried history, newest first, as the page reads it.
  const auto& release = st.at("releases").at(0).as_object();
  // Names the newest release, so it has to change together with the history the program carries.
  EXPECT_EQ(release.at("version").as_string(), "1.5.0");
  // Ten characters is the length of a date such as 2026-12-01; the format itself is not checked.
  EXPECT_EQ(release.at("date").as_string().size(), 10u);
  EXPECT_FALSE(release.at("notes").as_array().empty());
  // The page's words name this system: Windows only in the Windows build.
  for (const auto& kv : st.at("texts").as_object()) {
    std::string text(kv.value().as_string());
    EXPECT_FALSE(text.empty()) << kv.key();
    if (!testing::InWine()) {
      EXPECT_EQ(text.find("Windows"), std::string::npos) << kv.key();
    }
  }
  // A text added to or removed from the program needs this number changed.
  EXPECT_EQ(st.at("texts").as_object().size(), 8u);
  EXPECT_EQ(st.at("cabinetPage").as_string(), std::string("https://lk.") + ZM_SERVICE_DOMAIN + "/personal/settings");
  EXPECT_TRUE(st.at("connected").as_bool());
  EXPECT_EQ(st.at("configPath").as_string(), testing::ProgramPath(program->Settings() / "config.json"));
  const auto& printer = st.at("printers").at(0);
  // "Key" and "Kind" are capitalised while "reported" and "profile" are not. Lookup is
  // case-sensitive, so the spelling is part of what the page relies on.
  EXPECT_EQ(printer.at("Key").as_string(), printerKey);
  EXPECT_EQ(printer.at("Kind").as_string(), "tcp");
  EXPECT_TRUE(printer.at("reported").as_bool());
  // No profile was saved in this test, so 203 is the resolution a printer has by default.
  EXPECT_EQ(printer.at("profile").at("dpi").as_int64(), 203);
  // Cabinet-link models follow the drivers and say so.
  bool sawLink = false;
  for (const auto& m : st.at("scaleModels").as_array()) {
    // Once a link model is seen the flag stays set, and a later entry without "link" fails:
    // driver, driver, link passes, but driver, link, driver fails at the third.
    if (m.as_object().contains("link")) sawLink = true;
    else EXPECT_FALSE(sawLink) << "a driver after the link models: " << json::Write(m);
  }
  // Without this, a list holding no link models at all would pass the loop.
  EXPECT_TRUE(sawLink);
}

TEST(SettingsLog, IsTheEndOfTheLogFile) {
  std::string old;
  // Grows past 100000 bytes, well over the 65536 the page is given, so the answer has to be cut.
  // size() counts bytes, and each Cyrillic letter takes two in UTF-8.
  for (int i = 0; old.size() < 100000; ++i) old += "2026-12-01 10:00:00 строка " + std::to_string(i) + "\n";
  testing::Program program(ZM_BINARY, json::Object{}, [&](const std::filesystem::path& settings) {
    testing::WriteAll(settings / "zenvir-mostin.log", old);
  });
  HttpReply r = program.Page("GET", "/api/log");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
  // Exactly 64 KiB: the tail is not trimmed to the start of a line, so its first line may be
  // incomplete.
  ASSERT_EQ(r.body.size(), 65536u);
  // The end of the log: this start's own lines come last.
  EXPECT_NE(r.body.find("строка"), std::string::npos);
  EXPECT_NE(r.body.find("страница настроек: http://127.0.0.1:"), std::string::npos);
}


// A network printer added with "ask" is named by the model it reports and
// gets a label profile for the resolution that model implies.
TEST(SettingsNetworkAsk, NamesThePrinterAndPicksItsProfile) {
  tools::PrinterSink te200, zebra, alpha;
  // The answers are set before any printer is added, because the add request itself triggers the
  // query. The trailing "\r\n" must not end up in the stored name.
  te200.SetAnswer("~!T", "TE200\r\n");
  zebra.SetAnswer("~!T", "Zebra ZD421-300dpi\r\n");
  alpha.SetAnswer("~!T", "ALPHA-3R\r\n");
  testing::Program program(ZM_BINARY, json::Object{});
  auto add = [&](const std::string& name, int port) {
    auto r = program.Page("POST", "/api/network",
                          json::Write(json::Object{{"action", "add"}, {"name", name}, {"host", "127.0.0.1"}, {"port", port}, {"ask", true}}));
    EXPECT_EQ(r.status, 200) << r.body;
  };
  // A name of spaces counts as no name, the same as the empty one below, and gives way to the
  // reported model. "Склад" is kept although that printer reports a model too.
  add("  ", te200.Port());
  add("Склад", zebra.Port());
  add("", alpha.Port());
  auto cfg = program.Config();
  std::map<std::string, std::string> names;
  for (const auto& n : cfg.at("network").as_array())
    names[std::string(n.at("key").as_string())] = std::string(n.at("name").as_string());
  auto key = [](int port) { return "tcp:127.0.0.1:" + std::to_string(port); };
  // Keyed by address, so the order of the stored list does not matter, while a missing or extra
  // printer still fails.
  EXPECT_EQ(names, (std::map<std::string, std::string>{
                       {key(te200.Port()), "TE200"}, {key(zebra.Port()), "Склад"}, {key(alpha.Port()), "ALPHA-3R"}}));
  const auto& profiles = cfg.at("profiles").as_object();
  EXPECT_EQ(profiles.at(key(te200.Port())).at("dpi").as_int64(), 203);
  EXPECT_EQ(profiles.at(key(te200.Port())).at("language").as_string(), "tspl");
  // The 300 comes from the model text "Zebra ZD421-300dpi", and the language follows the model as
  // well: zpl here, tspl for the TE200.
  EXPECT_EQ(profiles.at(key(zebra.Port())).at("dpi").as_int64(), 300);
  EXPECT_EQ(profiles.at(key(zebra.Port())).at("language").as_string(), "zpl");
  EXPECT_FALSE(profiles.contains(key(alpha.Port())));  // no resolution to go by
  // The query is not a label.
  EXPECT_TRUE(te200.Jobs().empty());
}

}  // namespace
}  // namespace zm
