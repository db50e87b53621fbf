// The built program's tray icon on a private session bus, read and clicked
// by a panel of the test's own, linked to the simulated cabinet.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cabinet-sim/sim.hpp"
#include "core/encoding.hpp"
#include "dbus_session.hpp"
#include "printer-sink/sink.hpp"
#include "support/http_client.hpp"
#include "support/program.hpp"

namespace zm {
namespace {

using namespace std::chrono_literals;
using testing::ReadAll;
using testing::WriteAll;

// The condition is tested before the clock, so it runs at least once, and false is returned only
// after a failed check past the deadline.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// SetUp prepares the bus and the simulated cabinet but does not start the program. Each test calls
// launch() itself, so it can choose whether the panel or the program comes first.
class Tray : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bus.Address().empty());
    auto s = cabinetsim::Server::Start({});
    ASSERT_TRUE(s) << s.error().Text();
    sim = std::move(*s);
    secret = sim->AddDevice(kDevice);
    // The first requests wait: the status line shows the link being made.
    sim->AddFault({.PathPrefix = "/v2/connector/", .Count = 2, .Delay = 2s});
  }
  // A test that reaches its end has already waited for the program to exit. One stopped early by
  // an ASSERT may leave it running, or may never have launched it, hence the null check and the
  // kill.
  void TearDown() override {
    if (program && !program->Wait(0ms)) {
      program->Signal(SIGKILL);
      program->Wait(5s);
    }
  }

  // The settings and the xdg-open script must be in place before the process starts. The port of
  // the sink, the address of the simulator and the device's secret all go into the settings, so
  // SetUp has to have succeeded.
  void launch() {
    auto settings = home / "config" / "Zenvir Mostin";
    std::filesystem::create_directories(settings);
    json::Object printer{{"key", printerKey()}, {"name", "Стенд"}, {"host", "127.0.0.1"}, {"port", sink.Port()}};
    WriteAll(settings / "config.json",
             json::Write(testing::LocalOnly({{"server", sim->BaseURL()},
                                      {"deviceId", kDevice},
                                      {"secretToken", secret},
                                      {"pollSeconds", 1},
                                      {"uiPort", uiPort},
                                      {"network", json::Array{printer}}})));
    std::filesystem::create_directories(home / "bin");
    // Stands in for the browser: each call appends its first argument as a line to the file that
    // opened() reads.
    WriteAll(home / "bin" / "xdg-open", "#!/bin/sh\necho \"$1\" >> \"$HOME/opened\"\n");
    ::chmod((home / "bin" / "xdg-open").c_str(), 0755);
    auto env = testing::IsolatedEnv(home.Path());
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.Address();
    program = std::make_unique<testing::Process>(ZM_BINARY, std::vector<std::string>{"-minimized"}, env);
    ASSERT_TRUE(program->WaitForStderr(" запущен (", 5s)) << program->Stderr();
  }
  // The settings and the queued jobs both use this key, so they name the same printer.
  std::string printerKey() const { return fmt::format("tcp:127.0.0.1:{}", sink.Port()); }
  // The service the watcher was given.
  std::string service(testing::DBusSession::Watcher& w) {
    std::string line = w.WaitFor("registered ", 10s);
    // Takes the text after the last space. When the wait timed out the line is empty, rfind gives
    // npos, npos + 1 wraps to 0, and the result is "", which the tests check for.
    return line.substr(line.rfind(' ') + 1);
  }
  std::string statusLabel(const std::string& svc) {
    // A layout node is an array of id, properties and children, so this path reads the label among
    // the properties of the root's first child.
    return std::string(bus.Item(svc).at("layout").at(2).at(0).at(1).at("label").as_string());
  }
  int registrations(testing::DBusSession::Watcher& w) {
    int n = 0;
    for (const auto& l : w.Lines()) n += l.starts_with("registered ");
    return n;
  }
  // No file means that nothing has been opened yet, which is reported as an empty string.
  std::string opened() { return std::filesystem::exists(home / "opened") ? ReadAll(home / "opened") : ""; }

  static constexpr const char* kDevice = "0123456789abcdef0123456789abcdef";
  // Members are destroyed in reverse order, so the program goes before the simulator, sink,
  // directory and bus that it uses.
  testing::DBusSession bus;
  testing::TempDir home;
  tools::PrinterSink sink;
  std::unique_ptr<cabinetsim::Server> sim;
  std::string secret;
  int uiPort = testing::FreePort();
  std::unique_ptr<testing::Process> program;
};

// The order matters here. The watcher runs before the program, and the item is read at once, while
// SetUp's two-second delays still hold back the first requests; the menu snapshot can therefore
// show the connecting label. Later steps use the same service name.
TEST_F(Tray, IconMenuStatusAndClicks) {
  auto watcher = bus.StartWatcher();
  launch();
  const std::string svc = service(*watcher);
  ASSERT_FALSE(svc.empty()) << program->Stderr();
  auto item = bus.Item(svc);

  const auto& props = item.at("props");
  EXPECT_EQ(props.at("Id").as_string(), "zenvir-mostin");
  EXPECT_EQ(props.at("Title").as_string(), "Зенвир Мостин");
  EXPECT_EQ(props.at("Category").as_string(), "ApplicationStatus");
  EXPECT_EQ(props.at("Status").as_string(), "Active");
  EXPECT_EQ(props.at("ToolTip"), (json::Value(json::Array{"", json::Array{}, "Зенвир Мостин", ""})));
  EXPECT_TRUE(props.at("ItemIsMenu").as_bool());
  EXPECT_EQ(props.at("Menu").as_string(), "/MenuBar");
  std::vector<int64_t> sides;
  bool purple = false;
  for (const auto& pm : props.at("IconPixmap").as_array()) {
    const int64_t side = pm.at(0).as_int64();
    sides.push_back(side);
    const std::string argb = *Base64Decode(pm.at(2).as_string());
    // Four bytes per pixel: a side of 16 needs 1024 bytes. The pixel loop below relies on this
    // size.
    ASSERT_EQ(argb.size(), size_t(side * side * 4));
    EXPECT_EQ(argb[0], 0) << "the corner is transparent";
    // Stepping by four keeps the comparison on pixel boundaries, so bytes from two neighbouring
    // pixels cannot match by chance. The pixel sought is alpha ff, red 4a, green 0c, blue 9d.
    for (size_t i = 0; i < argb.size(); i += 4) purple |= argb.substr(i, 4) == std::string("\xff\x4a\x0c\x9d", 4);
  }
  EXPECT_EQ(sides, (std::vector<int64_t>{16, 24, 32, 48, 64}));
  EXPECT_TRUE(purple) << "the mark's deep purple, ARGB in network order";
  EXPECT_EQ(item.at("version").as_int64(), 3);

  // The menu, top to bottom: label, state, tooltip.
  const auto& layout = item.at("layout");
  EXPECT_EQ(layout.at(0).as_int64(), 0);
  EXPECT_EQ(layout.at(1).at("children-display").as_string(), "submenu");
  struct Want {
    std::string type, label;
    bool enabled;
    std::string tooltip;
  } want[] = {{"standard", "Подключение…", false, ""},
              {"standard", "Открыть настройки", true, "Страница настроек в браузере"},
              {"separator", "", true, ""},
              {"standard", "Проверить обновления", true, ""},
              {"separator", "", true, ""},
              {"standard", "Выход", true, "Остановить Зенвир Мостин"}};
  const auto& children = layout.at(2).as_array();
  ASSERT_EQ(children.size(), std::size(want));
  for (size_t i = 0; i < children.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& node = children[i].as_array();
    EXPECT_EQ(node.at(0).as_int64(), int64_t(i + 1));
    const auto& p = node.at(1).as_object();
    EXPECT_EQ(p.at("type").as_string(), want[i].type);
    // Only the type is checked for a separator; its other fields in the table are filler.
    if (want[i].type == "separator") continue;
    EXPECT_EQ(p.at("label").as_string(), want[i].label);
    EXPECT_EQ(p.at("enabled").as_bool(), want[i].enabled);
    // A missing description counts as "", so an item without a tooltip must omit the property or
    // leave it empty.
    EXPECT_EQ(p.contains("accessible-desc") ? std::string(p.at("accessible-desc").as_string()) : "", want[i].tooltip);
  }

  // Seven jobs printed: the status line follows the agent's counter.
  for (int i = 0; i < 7; ++i)
    sim->QueueJob(kDevice, {.PrinterKey = printerKey(), .Name = "Этикетка", .Language = "tspl", .Copies = 1,
                            .PayloadBase64 = Base64Encode("SIZE 58 mm,40 mm\r\nPRINT 1\r\n")});
  // The watcher's line proves that the change was announced for item 1; reading the layout
  // afterwards proves that the menu itself holds the new label.
  EXPECT_FALSE(watcher->WaitFor("label 1 В сети · напечатано 7", 20s).empty()) << program->Stderr();
  EXPECT_EQ(statusLabel(svc), "В сети · напечатано 7");

  // Nothing but the menu's own actions: the status line, the icon itself,
  // an item that does not exist, a property.
  EXPECT_EQ(bus.Host({"event", svc, "1", "clicked"}), "ok\n");
  // Item 2 does have an action, so this shows that only "clicked" sets it off.
  EXPECT_EQ(bus.Host({"event", svc, "2", "hovered"}), "ok\n");
  EXPECT_EQ(bus.Host({"event", svc, "3", "clicked"}), "ok\n");
  EXPECT_EQ(bus.Host({"activate", svc}), "ok\n");
  EXPECT_EQ(bus.Host({"event", svc, "99", "clicked"}), "error org.freedesktop.DBus.Error.InvalidArgs\n");
  EXPECT_TRUE(bus.Host({"set", svc}).starts_with("error "));
  EXPECT_EQ(bus.Item(svc).at("props").at("Title").as_string(), "Зенвир Мостин");
  // Gives a wrongly opened page time to appear; without the pause the check could pass too early.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(opened(), "");

  EXPECT_EQ(bus.Host({"event", svc, "2", "clicked"}), "ok\n");
  ASSERT_TRUE(eventually([&] { return !opened().empty(); }));
  std::string token(json::Parse(ReadAll(home / "config" / "Zenvir Mostin" / "config.json"))->at("uiToken").as_string());
  std::string file = opened();
  ASSERT_TRUE(file.ends_with("\n"));
  // Removes the newline added by echo, leaving the bare argument the program passed.
  file.pop_back();
  EXPECT_EQ(testing::PageFileTarget(file), fmt::format("http://127.0.0.1:{}/?t={}", uiPort, token));

  // Two quick checks are two checks, each on a task of its own, each told
  // in the log and on the desktop.
  auto desktop = bus.StartNotifications();
  EXPECT_EQ(bus.Host({"event", svc, "4", "clicked"}), "ok\n");
  EXPECT_EQ(bus.Host({"event", svc, "4", "clicked"}), "ok\n");
  const std::string failure =
      "запрос к http://127.0.0.1:1/apps/zenvir-mostin.json: не удалось подключиться к 127.0.0.1:1: в подключении "
      "отказано [ECONNREFUSED]";
  // The second search starts one character past the first match, so a single log line cannot count
  // twice.
  EXPECT_TRUE(eventually([&] {
    const std::string log = program->Stderr();
    const std::string line = " обновление: " + failure + "\n";
    size_t first = log.find(line);
    return first != std::string::npos && log.find(line, first + 1) != std::string::npos;
  })) << program->Stderr();
  const std::string told = "notify " + json::Write(json::Array{"Зенвир Мостин", "zenvir-mostin", "Проверка обновлений",
                                                              "Не удалось проверить обновления: " + failure});
  // The whole line must match, and the count must be exactly two when polled.
  EXPECT_TRUE(eventually([&] {
    const auto lines = desktop->Lines();
    return std::count(lines.begin(), lines.end(), told) == 2;
  })) << desktop->Proc().Stdout();

  // Quitting from the menu must give exit code 0 and leave the stop message as the last thing in
  // the log.
  EXPECT_EQ(bus.Host({"event", svc, "6", "clicked"}), "ok\n");
  EXPECT_EQ(program->Wait(10s), 0);
  EXPECT_TRUE(program->Stderr().ends_with(" Мостин остановлен пользователем\n")) << program->Stderr();
}

// A panel that comes after the program, goes and comes back gets the icon
// once each time; a stop from the system still quits cleanly.
TEST_F(Tray, PanelComesGoesAndComesBack) {
  launch();
  ASSERT_TRUE(program->WaitForStderr("страница настроек: ", 5s));
  // Leaves the program running for a moment with no panel on the bus, so the first round tests a
  // late arrival.
  std::this_thread::sleep_for(200ms);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto watcher = bus.StartWatcher();
    const std::string svc = service(*watcher);
    ASSERT_FALSE(svc.empty()) << program->Stderr();
    // A duplicate registration would come shortly after the first, so the count waits for it.
    std::this_thread::sleep_for(300ms);
    // The expected count stays 1 in each round because every watcher is a new process with its own
    // output.
    EXPECT_EQ(registrations(*watcher), 1);
    EXPECT_EQ(bus.Item(svc).at("props").at("Title").as_string(), "Зенвир Мостин");
    // SIGKILL gives the panel no chance to say goodbye, so the program must notice the loss
    // through the bus. Waiting for the exit keeps two watchers from overlapping between rounds.
    watcher->Proc().Signal(SIGKILL);
    watcher->Proc().Wait(5s);
  }
  program->Signal(SIGTERM);
  EXPECT_EQ(program->Wait(10s), 0);
  EXPECT_TRUE(program->Stderr().ends_with(" Мостин остановлен пользователем\n")) << program->Stderr();
}

}  // namespace
}  // namespace zm
