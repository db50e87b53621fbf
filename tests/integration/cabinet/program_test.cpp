// The built program linked to the simulated cabinet, printing to a network
// printer on loopback: what a user of a linked computer sees.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cabinet-sim/sim.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"
#include "core/strings.hpp"
#include "printer-sink/private_cups.hpp"
#include "printer-sink/sink.hpp"
#include "support/http_client.hpp"
#include "support/program.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace zm {
namespace {

using namespace std::chrono_literals;
using testing::Process;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class LinkedProgram : public ::testing::Test {
 protected:
  void SetUp() override { startSim({}); }
  void TearDown() override {
    if (program) {
      testing::AskToQuit(*program);
      EXPECT_EQ(program->Wait(10s), 0) << program->Stderr();
    }
  }

  void startSim(cabinetsim::Options opts) {
    auto s = cabinetsim::Server::Start(std::move(opts));
    ASSERT_TRUE(s) << s.error().Text();
    sim = std::move(*s);
    secret = sim->AddDevice(kDevice);
  }

  // A configuration linked to the simulator with the sink as a network printer.
  void start(int pollSeconds, std::map<std::string, std::string> extraEnv = {}) {
    auto settings = this->settings();
    std::filesystem::create_directories(settings);
    json::Object network{{"key", printerKey()}, {"name", printerName}, {"host", "127.0.0.1"}, {"port", sink.Port()}};
    json::Object cfg{{"server", sim->BaseURL() + "/"},
                     {"deviceId", kDevice},
                     {"secretToken", secret},
                     {"companyName", "ООО «Ромашка»"},
                     {"companyInn", "7701234567"},
                     {"companyId", 7701},
                     {"pollSeconds", pollSeconds},
                     {"uiPort", uiPort},
                     {"network", json::Array{network}}};
    WriteAll(settings / "config.json", json::Write(testing::LocalOnly(std::move(cfg)), 2));
    launch(std::move(extraEnv));
  }

  // Starts the program on the configuration as it is.
  void launch(std::map<std::string, std::string> extraEnv = {}) {
    auto env = testing::ProgramEnv(home.Path());
    for (auto& [k, v] : extraEnv) env[k] = v;
    program = testing::StartProgram(ZM_BINARY, {"-minimized"}, env);
    ASSERT_TRUE(program->WaitForStderr(" запущен (", testing::StartLimit(5s))) << program->Stderr();
  }
  void stop() {
    testing::AskToQuit(*program);
    ASSERT_EQ(program->Wait(10s), 0) << program->Stderr();
    program.reset();
  }

  std::string printerKey() const { return fmt::format("tcp:127.0.0.1:{}", sink.Port()); }
  // A call from the settings page.
  testing::HttpReply page(std::string method, std::string target, std::string body = "") {
    std::string token(config().at("uiToken").as_string());
    return testing::Http(uiPort, {std::move(method), std::move(target),
                                  {{"Host", fmt::format("127.0.0.1:{}", uiPort)}, {"Cookie", "tmp_token=" + token}},
                                  std::move(body)});
  }
  std::filesystem::path settings() const { return testing::SettingsFolder(home.Path()); }
  json::Value config() { return *json::Parse(ReadAll(settings() / "config.json")); }
  std::string ledger() {
    auto path = settings() / "jobs-ledger.json";
    return std::filesystem::exists(path) ? ReadAll(path) : "";
  }
  void kill() {
    program->Signal(SIGKILL);
    ASSERT_EQ(program->Wait(10s), 128 + SIGKILL);
    program.reset();
  }

  int64_t queue(std::string payload, std::string key = "") {
    return sim->QueueJob(kDevice, {.PrinterKey = key.empty() ? printerKey() : key, .Name = "Этикетка", .Language = "tspl",
                                   .Copies = 1, .PayloadBase64 = Base64Encode(payload)});
  }
  // Whether the cabinet's list of this computer's printers has key.
  bool reported(const std::string& key) {
    auto device = sim->Device(kDevice);
    for (const auto& p : device->Printers)
      if (p.Key == key) return true;
    return false;
  }
  bool finished(int64_t id, const std::string& status, std::chrono::milliseconds limit = 10s) {
    return eventually([&] { return sim->Job(id)->Status == status; }, limit);
  }

  static constexpr const char* kDevice = "0123456789abcdef0123456789abcdef";
  std::string printerName = "Стенд";
  int uiPort = testing::FreePort();
  TempDir home;
  tools::PrinterSink sink;
  std::unique_ptr<cabinetsim::Server> sim;
  std::string secret;
  std::unique_ptr<Process> program;
};

TEST_F(LinkedProgram, ReportsItsPrintersAndPrintsAQueuedJob) {
  start(2);
  ASSERT_TRUE(eventually([&] { return sim->Device(kDevice)->PrinterReports > 0; })) << program->Stderr();
  auto printers = sim->Device(kDevice)->Printers;
  ASSERT_EQ(printers.size(), 1u);
  EXPECT_EQ(printers[0].Key, printerKey());
  EXPECT_EQ(printers[0].Kind, "tcp");
  EXPECT_EQ(printers[0].Name, "Стенд");
  EXPECT_TRUE(program->WaitForStderr("принтеры сообщены серверу: 1", 5s));

  const std::string label = "SIZE 58 mm,30 mm\r\nCLS\r\nTEXT 10,10,\"3\",0,1,1,\"Мостин\"\r\nPRINT 1\r\n";
  int64_t id = queue(label);
  ASSERT_TRUE(finished(id, "done")) << program->Stderr();
  ASSERT_TRUE(sink.WaitForJobs(1, 1s));
  EXPECT_EQ(sink.Jobs(), std::vector<std::string>{label});
  EXPECT_TRUE(program->WaitForStderr(fmt::format("задание {} напечатано на {} ({})", id, printerKey(), ByteCount(static_cast<int64_t>(label.size()))), 5s))
      << program->Stderr();
}

TEST_F(LinkedProgram, TheChannelBringsJobsAtOnceAndComesBackAfterADrop) {
  sim->SetPollSeconds(60);
  sim->SetHelloPollSeconds(60);
  start(60);
  ASSERT_TRUE(program->WaitForStderr("канал с сервером открыт: задания приходят сразу", 10s)) << program->Stderr();
  ASSERT_TRUE(eventually([&] { return sim->Device(kDevice)->Polls >= 2; }));  // the first pass and the one "hello" asks for
  int64_t first = queue("first");
  ASSERT_TRUE(finished(first, "done", 5s)) << program->Stderr();

  sim->DropChannels(kDevice);
  ASSERT_TRUE(program->WaitForStderr("канал с сервером закрыт: ", 5s)) << program->Stderr();
  ASSERT_TRUE(eventually([&] { return sim->Device(kDevice)->Channels == 1; }, 10s)) << program->Stderr();
  int64_t second = queue("second");
  ASSERT_TRUE(finished(second, "done", 5s)) << program->Stderr();
  // The printer files a job when it sees the connection's end, a moment after it acknowledged the bytes.
  ASSERT_TRUE(sink.WaitForJobs(2, 1s));
  EXPECT_EQ(sink.Jobs(), (std::vector<std::string>{"first", "second"}));
}

TEST_F(LinkedProgram, BadJobsAndAServerErrorLeaveTheLoopRunning) {
  sim->AddFault({.PathPrefix = "/v2/connector/jobs", .Count = 1, .Status = 500, .Body = "<html>500</html>"});
  start(2);
  ASSERT_TRUE(program->WaitForStderr("сервер: сервер ответил 500", 10s)) << program->Stderr();
  int64_t broken = sim->QueueJob(kDevice, {.PrinterKey = printerKey(), .Copies = 1, .PayloadBase64 = "%%%"});
  int64_t nowhere = queue("x", "tcp:192.0.2.1:9100");
  int64_t good = queue("good");
  ASSERT_TRUE(finished(broken, "failed")) << program->Stderr();
  EXPECT_EQ(sim->Job(broken)->Message, "задание пришло без данных");
  ASSERT_TRUE(finished(nowhere, "failed")) << program->Stderr();
  EXPECT_EQ(sim->Job(nowhere)->Message, "принтер «tcp:192.0.2.1:9100» не найден на этом компьютере");
  ASSERT_TRUE(finished(good, "done")) << program->Stderr();
  ASSERT_TRUE(sink.WaitForJobs(1, 1s));
  EXPECT_EQ(sink.Jobs(), std::vector<std::string>{"good"});
}

TEST_F(LinkedProgram, APollTheServerDroppedIsNotTakenForARefusal) {
  sim->SetHelloPollSeconds(1);  // the channel must not stretch polling here
  start(2);
  ASSERT_TRUE(eventually([&] { return sim->Device(kDevice)->Polls >= 2; })) << program->Stderr();
  int polls = sim->Device(kDevice)->Polls;
  sim->AddFault({.PathPrefix = "/v2/connector/jobs", .Drop = true});
  ASSERT_TRUE(eventually([&] { return sim->Device(kDevice)->Polls >= polls + 2; })) << program->Stderr();
  EXPECT_EQ(program->Stderr().find("сервер: "), std::string::npos) << program->Stderr();
}

TEST_F(LinkedProgram, ARevokedDeviceIsUnlinkedAndStopsPolling) {
  sim->SetHelloPollSeconds(1);  // the channel must not stretch polling here
  start(2);
  ASSERT_TRUE(eventually([&] { return sim->Device(kDevice)->Polls > 0; }));
  sim->Revoke(kDevice);
  ASSERT_TRUE(program->WaitForStderr(
      "этот компьютер отключили в кабинете: привязка сброшена, сам Мостин обратно не подключится", 10s))
      << program->Stderr();
  ASSERT_TRUE(eventually([&] { return config().at("secretToken").as_string().empty(); }));
  auto cfg = config().as_object();
  EXPECT_EQ(cfg.at("server").as_string(), sim->BaseURL() + "/");
  EXPECT_EQ(cfg.at("deviceId").as_string(), kDevice);
  EXPECT_EQ(cfg.at("companyName").as_string(), "");
  EXPECT_FALSE(cfg.contains("companyInn"));
  EXPECT_FALSE(cfg.contains("companyId"));
  EXPECT_EQ(cfg.at("revoked").at("companyName").as_string(), "ООО «Ромашка»");
  EXPECT_TRUE(ParseRFC3339(std::string(cfg.at("revoked").at("at").as_string())));

  int polls = sim->Device(kDevice)->Polls;
  std::this_thread::sleep_for(5s);  // two and a half poll intervals
  EXPECT_EQ(sim->Device(kDevice)->Polls, polls);
  EXPECT_EQ(program->Stderr().find("привязка сброшена"), program->Stderr().rfind("привязка сброшена"))
      << program->Stderr();
}

TEST_F(LinkedProgram, APrinterThatTalksBackGetsTheWholeJob) {
  sink.SetMode(tools::PrinterSink::Mode::Chatty);
  start(2);
  std::string label(400 * 1024, '\0');
  for (size_t i = 0; i < label.size(); ++i) label[i] = static_cast<char>(i * 7 + i / 512);
  int64_t id = queue(label);
  ASSERT_TRUE(finished(id, "done")) << program->Stderr();
  ASSERT_TRUE(sink.WaitForJobs(1, 5s));
  EXPECT_TRUE(sink.Jobs()[0] == label) << sink.Jobs()[0].size() << " of " << label.size() << " bytes arrived";
}

// Linked and printing through a CUPS scheduler of the test's own.
class LinkedProgramWithCups : public LinkedProgram {
 protected:
  void SetUp() override {
    LinkedProgram::SetUp();
    auto started = tools::PrivateCups::Start(home / "cups");
    ASSERT_TRUE(started) << started.error().Text();
    cups = std::move(*started);
    ASSERT_TRUE(cups->AddRawQueue("TSC-TE200", fmt::format("socket://127.0.0.1:{}", queueSink.Port())));
    start(2, {{"CUPS_SERVER", cups->Server()}});
    ASSERT_TRUE(eventually([&] { return reported("spooler:TSC-TE200"); })) << program->Stderr();
  }

  tools::PrinterSink queueSink;
  std::unique_ptr<tools::PrivateCups> cups;
};

TEST_F(LinkedProgramWithCups, AJobTheSchedulerAbortsIsReportedFailed) {
  ASSERT_TRUE(cups->SetOption("TSC-TE200", "printer-error-policy=abort-job"));
  queueSink.SetMode(tools::PrinterSink::Mode::CloseEarly);
  // More than the loopback socket buffers hold (the sender's 4 MiB at most):
  // the backend cannot finish writing before the printer resets the connection.
  int64_t id = queue(std::string(12 << 20, 'x'), "spooler:TSC-TE200");
  ASSERT_TRUE(finished(id, "failed", 20s)) << program->Stderr();
  EXPECT_EQ(sim->Job(id)->Message,
            "система печати прервала задание на «TSC-TE200» после ошибки принтера: проверьте принтер и напечатайте снова");
}

// Once the scheduler has answered, its silence is an outage, not a machine
// without printers: the list stays and the cabinet is not told they are gone.
TEST_F(LinkedProgramWithCups, ASchedulerThatStopsAnsweringKeepsThePrinters) {
  const std::string server = cups->Server();
  cups.reset();
  int reports = sim->Device(kDevice)->PrinterReports;
  testing::HttpReply r = page("POST", "/api/refresh");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, json::Write(json::Object{
                        {"error", fmt::format("система печати CUPS не отвечает: {}: в подключении отказано [ECONNREFUSED]", server)},
                        {"ok", false}}) + "\n");
  auto status = json::Parse(page("GET", "/api/status").body);
  ASSERT_TRUE(status);
  EXPECT_NE(json::Write(*status).find("spooler:TSC-TE200"), std::string::npos);
  std::this_thread::sleep_for(3s);  // more than a poll interval
  EXPECT_EQ(sim->Device(kDevice)->PrinterReports, reports);
  EXPECT_TRUE(reported("spooler:TSC-TE200"));
}

// A print queue whose name has Cyrillic letters: it reaches the cabinet's
// list, and a binary job in it reaches the printer byte for byte.
TEST_F(LinkedProgram, ACyrillicQueueGetsTheJobByteForByte) {
  auto started = tools::PrivateCups::Start(home / "cups");
  ASSERT_TRUE(started) << started.error().Text();
  auto cups = std::move(*started);
  tools::PrinterSink queueSink;
  const std::string queueName = "TSC-TE200-Склад";
  ASSERT_TRUE(cups->AddRawQueue(queueName, fmt::format("socket://127.0.0.1:{}", queueSink.Port())));
  start(2, {{"CUPS_SERVER", cups->Server()}});
  const std::string key = "spooler:" + queueName;
  ASSERT_TRUE(eventually([&] { return reported(key); })) << program->Stderr();
  std::string label(14 * 1024, '\0');
  for (size_t i = 0; i < label.size(); ++i) label[i] = static_cast<char>(i * 31 + i / 256);
  int64_t id = queue(label, key);
  ASSERT_TRUE(finished(id, "done", 20s)) << program->Stderr();
  ASSERT_TRUE(queueSink.WaitForJobs(1, 10s));
  EXPECT_TRUE(queueSink.Jobs()[0] == label) << queueSink.Jobs()[0].size() << " of " << label.size() << " bytes arrived";
  EXPECT_TRUE(program->WaitForStderr(fmt::format("задание {} напечатано на {}", id, key), 5s)) << program->Stderr();
}

// Quitting while a cabinet job waits in the queue behind another job: the job
// is on record as the scheduler's, the next start follows it, and the cabinet
// offering it again prints nothing more.
TEST_F(LinkedProgramWithCups, AJobLeftQueuedAtQuitIsFollowedAfterARestartAndPrintsOnce) {
  ASSERT_TRUE(cups->SetOption("TSC-TE200", "printer-error-policy=retry-current-job"));
  queueSink.SetMode(tools::PrinterSink::Mode::Stall);  // the printer takes the first job and stops reading
  WriteAll(home / "other.prn", "other");
  ASSERT_EQ(std::system(fmt::format("CUPS_SERVER='{}' lp -d TSC-TE200 -o raw '{}' >/dev/null", cups->Server(),
                                    (home / "other.prn").string())
                            .c_str()),
            0);
  int64_t id = queue("label", "spooler:TSC-TE200");
  ASSERT_TRUE(eventually([&] { return ledger().find(R"("status": "spooled")") != std::string::npos; }))
      << program->Stderr();
  stop();  // «Выход»
  EXPECT_NE(ledger().find(R"("queue": "TSC-TE200")"), std::string::npos) << ledger();
  EXPECT_EQ(sim->Job(id)->Status, "sent");

  sim->SetLease(1s);  // the cabinet offers the unfinished job again at once
  queueSink.SetMode(tools::PrinterSink::Mode::Accept);
  launch({{"CUPS_SERVER", cups->Server()}});
  ASSERT_TRUE(finished(id, "done", 30s)) << program->Stderr();
  EXPECT_TRUE(program->WaitForStderr(fmt::format("задание {} с прошлого запуска ждёт в очереди печати «TSC-TE200»", id), 1s))
      << program->Stderr();
  std::this_thread::sleep_for(3s);
  auto jobs = queueSink.Jobs();
  EXPECT_EQ(std::count(jobs.begin(), jobs.end(), "label"), 1);
  EXPECT_EQ(sim->Job(id)->Status, "done");  // an offer while the result was on its way may have it sent twice
}

// Cyrillic letters and blanks in the user's folder (the settings folder under
// Wine is in one) and in a printer's name: the cabinet's list, the settings
// page and the log carry them whole.
TEST_F(LinkedProgram, CyrillicNamesReachTheCabinetThePageAndTheLog) {
  printerName = "Склад № 2 «Этикетки»";
  start(2);
  ASSERT_TRUE(eventually([&] { return sim->Device(kDevice)->PrinterReports > 0; })) << program->Stderr();
  ASSERT_EQ(sim->Device(kDevice)->Printers.size(), 1u);
  EXPECT_EQ(sim->Device(kDevice)->Printers[0].Name, printerName);
  int64_t id = queue("label");
  ASSERT_TRUE(finished(id, "done")) << program->Stderr();

  auto status = json::Parse(page("GET", "/api/status").body);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->at("configPath").as_string(), testing::ProgramPath(settings() / "config.json"));
  EXPECT_EQ(status->at("network").at(0).at("name").as_string(), printerName) << json::Write(*status);
  const std::string log = ReadAll(settings() / "zenvir-mostin.log");
  EXPECT_NE(log.find("принтеры сообщены серверу: 1"), std::string::npos) << log;
  EXPECT_NE(log.find(fmt::format("задание {} напечатано на {}", id, printerKey())), std::string::npos) << log;
}

// Linked anew to another cabinet: its job of the same number prints, and
// the first cabinet's kept result goes nowhere else.
TEST_F(LinkedProgram, AnotherCabinetsJobOfTheSameNumberIsItsOwn) {
  sim->AddFault({.PathPrefix = "/v2/connector/jobs/", .Count = 1000, .Status = 503});  // takes no result
  start(1);
  int64_t first = queue("from A");
  ASSERT_TRUE(sink.WaitForJobs(1, 10s)) << program->Stderr();
  ASSERT_TRUE(eventually([&] { return ledger().find(fmt::format("\"id\": {}", first)) != std::string::npos; }));
  stop();

  auto other = cabinetsim::Server::Start({});
  ASSERT_TRUE(other) << other.error().Text();
  auto cfg = config().as_object();
  cfg["server"] = (*other)->BaseURL();
  cfg["secretToken"] = (*other)->AddDevice(kDevice);
  WriteAll(settings() / "config.json", json::Write(cfg, 2));
  launch();
  int64_t own = (*other)->QueueJob(kDevice, {.PrinterKey = printerKey(), .Name = "Этикетка", .Language = "tspl",
                                             .Copies = 1, .PayloadBase64 = Base64Encode("from B")});
  ASSERT_EQ(own, first);
  ASSERT_TRUE(eventually([&] { return (*other)->Job(own)->Status == "done"; })) << program->Stderr();
  ASSERT_TRUE(sink.WaitForJobs(2, 1s));
  EXPECT_EQ(sink.Jobs(), (std::vector<std::string>{"from A", "from B"}));
  std::this_thread::sleep_for(2s);  // resends of the first cabinet's result, if any
  EXPECT_EQ((*other)->Job(own)->Results, 1);
  EXPECT_NE(ledger().find(fmt::format("\"id\": {}", first)), std::string::npos);
}

// Sealed in the settings, the secret opens again at the next start.
TEST_F(LinkedProgram, TheSealedSecretOpensAfterARestart) {
  start(2);
  ASSERT_TRUE(eventually([&] { return sim->Device(kDevice)->Polls > 0; })) << program->Stderr();
  stop();
  std::string sealed(config().at("secretToken").as_string());
  ASSERT_NE(sealed, secret);
  ASSERT_EQ(sealed.find(secret), std::string::npos);

  launch();
  int polls = sim->Device(kDevice)->Polls;
  ASSERT_TRUE(eventually([&] { return sim->Device(kDevice)->Polls > polls; })) << program->Stderr();
  EXPECT_TRUE(json::Parse(page("GET", "/api/status").body)->at("connected").as_bool());
  EXPECT_EQ(std::string(config().at("secretToken").as_string()).find(secret), std::string::npos);
}

TEST_F(LinkedProgram, ASecretWhoseKeyIsMissingIsKeptAndOpensWhenTheKeyComesBack) {
  if (testing::InWine()) GTEST_SKIP() << "the Windows build keeps no key file: the user's DPAPI key protects the secret";
  start(2);
  ASSERT_TRUE(eventually([&] { return sim->Device(kDevice)->Polls > 0; })) << program->Stderr();
  stop();
  std::string sealed(config().at("secretToken").as_string());
  ASSERT_NE(sealed, secret);  // stored protected
  auto key = home / "data" / "Zenvir Mostin" / "device.key";
  auto away = home / "device.key.away";
  std::filesystem::rename(key, away);

  launch();
  ASSERT_TRUE(program->WaitForStderr("секрет устройства не открылся: нет ключа защиты секрета " + key.string(), 5s))
      << program->Stderr();
  ASSERT_TRUE(program->WaitForStderr("страница настроек: http://", 5s)) << program->Stderr();
  EXPECT_EQ(config().at("secretToken").as_string(), sealed);
  EXPECT_FALSE(std::filesystem::exists(key));  // no new key that would shut the old secret out
  auto status = [&] { return *json::Parse(page("GET", "/api/status").body); };
  // The agent names the reason at its first look, a moment after the start.
  ASSERT_TRUE(eventually([&] { return status().at("agent").as_object().contains("lastError"); }));
  auto st = status();
  EXPECT_FALSE(st.at("connected").as_bool());
  EXPECT_TRUE(st.at("agent").at("lastError").as_string().starts_with("Мостин не подключён: секрет подключения не открылся"))
      << st.at("agent").at("lastError").as_string();
  int polls = sim->Device(kDevice)->Polls;
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(sim->Device(kDevice)->Polls, polls);

  std::filesystem::rename(away, key);
  ASSERT_TRUE(program->WaitForStderr("секрет устройства открылся: Мостин снова подключён к кабинету", 5s))
      << program->Stderr();
  ASSERT_TRUE(eventually([&] { return sim->Device(kDevice)->Polls > polls; })) << program->Stderr();
  EXPECT_TRUE(status().at("connected").as_bool());
  EXPECT_EQ(config().at("secretToken").as_string(), sealed);
}

// The cabinet offers a job again when its result does not arrive in time; a
// label printed here must not come out a second time.
TEST_F(LinkedProgram, AResultTheCabinetMissedIsSentAgainAndTheJobPrintsOnce) {
  startSim({.Lease = 1s});
  sim->SetHelloPollSeconds(1);  // the channel must not stretch polling past the lease
  sim->AddFault({.PathPrefix = "/v2/connector/jobs/", .Count = 6, .Status = 503});
  start(1);
  int64_t id = queue("label");
  ASSERT_TRUE(sink.WaitForJobs(1, 10s)) << program->Stderr();
  ASSERT_TRUE(program->WaitForStderr(fmt::format("задание {} уже напечатано здесь (done)", id), 10s)) << program->Stderr();
  ASSERT_TRUE(finished(id, "done", 30s)) << program->Stderr();
  EXPECT_GE(sim->Job(id)->Deliveries, 2);
  ASSERT_TRUE(eventually([&] { return ledger().find(fmt::format("\"id\": {}", id)) == std::string::npos; }));
  std::this_thread::sleep_for(3s);  // further offers, if any, print nothing either
  EXPECT_EQ(sink.Jobs(), std::vector<std::string>{"label"});
}

// A redirect is no delivery: the program follows none, so the result stays
// kept and is sent again, and the job offered again does not print twice.
TEST_F(LinkedProgram, ARedirectedResultIsSentAgainAndTheJobPrintsOnce) {
  startSim({.Lease = 1s});
  sim->SetHelloPollSeconds(1);  // the channel must not stretch polling past the lease
  sim->AddFault({.PathPrefix = "/v2/connector/jobs/", .Status = 302, .Location = "https://login.example.test/"});
  start(1);
  int64_t id = queue("label");
  ASSERT_TRUE(program->WaitForStderr(fmt::format("итог задания {} не доставлен серверу: сервер ответил 302: "
                                                 "перенаправление на https://login.example.test/ не выполняется",
                                                 id),
                                     10s))
      << program->Stderr();
  ASSERT_TRUE(finished(id, "done", 15s)) << program->Stderr();
  EXPECT_EQ(sim->Job(id)->Results, 1);
  std::this_thread::sleep_for(3s);  // further offers, if any, print nothing
  EXPECT_EQ(sink.Jobs(), std::vector<std::string>{"label"});
}

TEST_F(LinkedProgram, KilledBeforeTheResultWasSentTheJobIsReportedNotPrintedAfterARestart) {
  startSim({.Lease = 1s});
  sim->SetHelloPollSeconds(1);  // the channel must not stretch polling past the lease
  // The result never arrives. Should the kill come before the request does, the
  // restarted program's first one hangs instead, and the offer or the resend that
  // follows gets through.
  sim->AddFault({.PathPrefix = "/v2/connector/jobs/", .Hang = true});
  start(1);
  int64_t id = queue("label");
  ASSERT_TRUE(sink.WaitForJobs(1, 10s)) << program->Stderr();
  // On the disk before the result is sent.
  ASSERT_TRUE(eventually([&] { return ledger().find(fmt::format("\"id\": {}", id)) != std::string::npos; }));
  EXPECT_EQ(sim->Job(id)->Status, "sent");
  kill();

  launch();
  ASSERT_TRUE(finished(id, "done", 15s)) << program->Stderr();
  ASSERT_TRUE(eventually([&] { return ledger().find(fmt::format("\"id\": {}", id)) == std::string::npos; }));
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(sink.Jobs(), std::vector<std::string>{"label"});
}

TEST_F(LinkedProgram, KilledWhileSavingTheSettingsLeavesThemWhole) {
  start(2);
  std::mt19937 rng(static_cast<unsigned>(::getpid()));
  for (int round = 0; round < 8; ++round) {
    ASSERT_TRUE(program->WaitForStderr("страница настроек: http://", 5s)) << program->Stderr();
    std::atomic<bool> stop{false};
    std::atomic<int> saved{0};
    std::thread saver([&] {
      bool reported = false;
      while (!stop) {
        try {
          auto b = json::Object{{"key", printerKey()}, {"reported", reported}};
          if (page("POST", "/api/reported", json::Write(b)).status == 200) ++saved;
        } catch (const std::exception&) {
          // the program is gone
        }
        reported = !reported;
      }
    });
    ASSERT_TRUE(eventually([&] { return saved > 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 300));
    kill();
    stop = true;
    saver.join();
    std::string text = ReadAll(settings() / "config.json");
    auto parsed = json::Parse(text);
    ASSERT_TRUE(parsed) << "round " << round << ":\n" << text;
    const auto& hidden = parsed->at("hidden");
    EXPECT_TRUE(hidden.is_null() || hidden == json::Array{json::Value(printerKey())}) << text;
    EXPECT_EQ(parsed->at("secretToken").as_string().empty(), false);
    launch();
  }
  ASSERT_TRUE(program->WaitForStderr("страница настроек: http://", 5s)) << program->Stderr();
}

// Another user who can change the settings could plant a secret of his own
// cabinet there: such a secret is not used.
TEST_F(LinkedProgram, ASecretFromSettingsOthersCanChangeIsNotUsed) {
  if (testing::InWine()) GTEST_SKIP() << "Wine makes no Windows owner or ACL of a file's owner and mode bits";
  start(2);
  ASSERT_TRUE(eventually([&] { return sim->Device(kDevice)->Polls > 0; })) << program->Stderr();
  stop();
  struct Case {
    std::string name;
    std::function<void()> spoil, mend;
    std::string reason;
  };
  auto file = settings() / "config.json";
  std::vector<Case> cases{
      {"folder open to everyone", [&] { ::chmod(settings().c_str(), 0777); }, [&] { ::chmod(settings().c_str(), 0700); },
       fmt::format("папка {} открыта на запись всем пользователям", settings().string())},
      {"file open to everyone", [&] { ::chmod(file.c_str(), 0666); }, [] {},
       fmt::format("файл {} открыт на запись всем пользователям", file.string())},
  };
  if (::geteuid() == 0)
    cases.push_back({"file of another user", [&] { ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0); }, [] {},
                     fmt::format("файл {} принадлежит другому пользователю (uid 65534)", file.string())});
  for (const auto& c : cases) {
    c.spoil();
    launch();
    ASSERT_TRUE(program->WaitForStderr("секрет устройства не используется: " + c.reason, 5s))
        << c.name << "\n" << program->Stderr();
    ASSERT_TRUE(program->WaitForStderr("страница настроек: http://", 5s)) << program->Stderr();
    auto lastError = [&] {
      auto st = json::Parse(page("GET", "/api/status").body);
      return st && st->at("agent").as_object().contains("lastError") ? std::string(st->at("agent").at("lastError").as_string())
                                                                     : std::string();
    };
    ASSERT_TRUE(eventually([&] { return !lastError().empty(); })) << c.name;
    EXPECT_TRUE(lastError().starts_with("Мостин не подключён: секрет подключения не используется, потому что " + c.reason))
        << lastError();
    int polls = sim->Device(kDevice)->Polls;
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(sim->Device(kDevice)->Polls, polls) << c.name;
    stop();
    c.mend();
  }
  // Kept, not lost: once only this user can change the settings, it is used again.
  int polls = sim->Device(kDevice)->Polls;
  launch();
  ASSERT_TRUE(eventually([&] { return sim->Device(kDevice)->Polls > polls; })) << program->Stderr();
}

TEST(LinkedProgramTLS, TrustsTheCabinetThroughTheSystemsCertificateSetting) {
  TempDir home;
  auto cert = cabinetsim::MakeCertificate({"127.0.0.1"});
  ASSERT_TRUE(cert);
  WriteAll(home / "cabinet.pem", cert->CertPEM);
  auto sim = *cabinetsim::Server::Start({.CertPEM = cert->CertPEM, .KeyPEM = cert->KeyPEM});
  std::string secret = sim->AddDevice("dev-tls");
  auto settings = home / "config" / "Zenvir Mostin";
  std::filesystem::create_directories(settings);
  WriteAll(settings / "config.json", json::Write(testing::LocalOnly({{"server", sim->BaseURL()},
                                                               {"deviceId", "dev-tls"},
                                                               {"secretToken", secret},
                                                               {"pollSeconds", 2},
                                                               {"uiPort", testing::FreePort()}})));
  auto env = testing::IsolatedEnv(home.Path());
  env["SSL_CERT_FILE"] = (home / "cabinet.pem").string();
  Process program(ZM_BINARY, {"-minimized"}, env);
  EXPECT_TRUE(program.WaitForStderr("канал с сервером открыт: задания приходят сразу", 10s)) << program.Stderr();
  EXPECT_TRUE(eventually([&] { return sim->Device("dev-tls")->Polls > 0; })) << program.Stderr();
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(10s), 0);
  EXPECT_EQ(program.Stderr().find("сервер: "), std::string::npos) << program.Stderr();
}

}  // namespace
}  // namespace zm
