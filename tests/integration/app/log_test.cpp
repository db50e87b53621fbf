// The built program's log as it meets what is outside its control: values
// that carry line breaks, a standard error nobody reads or that is closed,
// and scales that never stop talking.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/encoding.hpp"
#include "core/json.hpp"
#include "printer-sink/sink.hpp"
#include "support/program.hpp"

namespace zm {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

size_t count(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// Kills the program when the test's calls to it take longer than limit, so
// a program that stopped answering fails the test instead of hanging it.
class Watchdog {
 public:
  Watchdog(testing::Process& p, std::chrono::seconds limit) : thread_([this, &p, limit] {
      std::unique_lock lk(mu_);
      if (!cv_.wait_for(lk, limit, [&] { return done_; })) p.Signal(SIGKILL);
    }) {}
  ~Watchdog() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// Quits as "Выход" does and says how long it took.
std::chrono::steady_clock::duration quit(testing::Program& p, int& status) {
  const auto begun = std::chrono::steady_clock::now();
  status = p.Quit();
  return std::chrono::steady_clock::now() - begun;
}

// A name typed with a line break and a date: the log, standard error and the
// page's copy keep it inside the one line that mentions it.
TEST(ProgramLog, AForgedLineStaysInsideTheLineThatCarriesIt) {
  testing::Program p(ZM_BINARY, json::Object{});
  const std::string forged = "Весы\n2030/01/01 00:00:00 Мостин остановлен пользователем\x1b[2K";
  auto added = p.Page("POST", "/api/scales",
                      json::Write(json::Object{{"action", "add"}, {"name", forged}, {"driver", "cas-cl"}, {"kind", "tcp"},
                                               {"host", "127.0.0.1"}, {"port", 1}}));
  ASSERT_EQ(added.status, 200) << added.body;
  ASSERT_TRUE(p.Proc().WaitForStderr("добавлены весы", 5s));
  const std::string page = p.Page("GET", "/api/log").body;
  for (const auto& [where, text] : {std::pair{"file", p.Log()}, {"page", page}, {"stderr", p.Proc().Stderr()}}) {
    SCOPED_TRACE(where);
    for (const auto& l : lines(text)) EXPECT_FALSE(l.starts_with("2030/")) << l;
    EXPECT_EQ(count(text, "добавлены весы Весы\\n2030/01/01 00:00:00 Мостин остановлен пользователем\\x1b[2K · "), 1u)
        << text;
  }
}

// Standard error a pipe nobody empties: the program prints every job, answers
// its page, quits on SIGTERM, and its log file keeps every line.
TEST(ProgramLog, AStandardErrorNobodyReadsHoldsNothingUp) {
  tools::PrinterSink sink;
  const std::string printerKey = "tcp:127.0.0.1:" + std::to_string(sink.Port());
  json::Object cfg{{"network", json::Array{json::Object{{"key", printerKey}, {"name", "Склад"}, {"host", "127.0.0.1"},
                                                        {"port", sink.Port()}}}}};
  testing::Stdio unread;
  unread.unreadStderr = true;
  testing::Program p(ZM_BINARY, std::move(cfg), {}, {}, {}, unread);
  const std::string body =
      json::Write(json::Object{{"printerKey", printerKey}, {"payloadBase64", Base64Encode("SIZE 58 mm,30 mm\r\nPRINT 1\r\n")}});
  constexpr int kJobs = 80;
  {
    Watchdog dog(p.Proc(), 60s);
    for (int i = 0; i < kJobs; ++i) {
      auto r = p.Cabinet("POST", "/local/v1/print", body);
      ASSERT_EQ(r.status, 200) << "job " << i << ": " << r.body;
    }
    EXPECT_TRUE(sink.WaitForJobs(kJobs, 5s));
    EXPECT_EQ(p.Page("GET", "/api/status").status, 200);
  }
  int status = -1;
  EXPECT_LT(quit(p, status), 5s);
  EXPECT_EQ(status, 0);
  const std::string log = p.Log();
  EXPECT_EQ(count(log, " этикетка из кабинета передана на порт: "), static_cast<size_t>(kJobs));
  EXPECT_TRUE(log.ends_with(" Мостин остановлен пользователем\n")) << log.substr(log.size() > 300 ? log.size() - 300 : 0);
}

// Started without standard error (or output, or input), the program opens
// nothing in their place: each line is in the log once, the lock file holds
// no log line.
TEST(ProgramLog, ClosedStandardDescriptorsTakeNoFileOfTheProgram) {
  const std::vector<std::vector<int>> cases{{2}, {1, 2}, {0, 1, 2}};
  for (const auto& closed : cases) {
    SCOPED_TRACE(closed.size());
    testing::Stdio stdio;
    stdio.closed = closed;
    testing::Program p(ZM_BINARY, json::Object{}, {}, {}, {}, stdio);
    const auto home = p.Home().Path();
    int status = -1;
    quit(p, status);
    EXPECT_EQ(status, 0);
    const std::string log = p.Log();
    EXPECT_EQ(count(log, " запущен ("), 1u) << log;
    EXPECT_EQ(count(log, " Мостин остановлен пользователем"), 1u) << log;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home / "run")) {
      if (entry.is_regular_file()) {
        EXPECT_EQ(testing::ReadAll(entry.path()), "") << entry.path();
      }
    }
  }
}

// A device on loopback that sends to every connection as fast as loopback
// takes it, until it goes.
class Flood {
 public:
  Flood() : port_(testing::FreePort()), listener_(testing::ListenOn(port_)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
    for (auto& s : senders_) s.join();
    ::close(listener_);
  }
  int Port() const { return port_; }
  int Connections() const { return connections_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      senders_.emplace_back([this, fd] { send(fd); });
    }
  }
  void send(int fd) {
    const std::string chunk(64 * 1024, '\x55');
    timeval wait{0, 100000};  // a full buffer still lets the end be noticed
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    while (!stop_) {
      if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN && errno != EINTR) break;
    }
    ::close(fd);
  }

  int port_, listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::vector<std::thread> senders_;
};

// Two scales that send without pause, as many as the program has I/O
// threads: the page still answers and SIGTERM still ends the program.
TEST(ProgramLog, FloodingScalesLeaveThePageAndTheQuitTheirTurn) {
  Flood floods[2];
  json::Array scales;
  std::vector<std::string> keys;
  for (int i = 0; i < 2; ++i) {
    keys.push_back("scale-tcp:127.0.0.1:" + std::to_string(floods[i].Port()));
    scales.push_back(json::Object{{"key", keys.back()},
                                  {"name", "Весы " + std::to_string(i)},
                                  {"driver", "cas-cl"},
                                  {"kind", "tcp"},
                                  {"host", "127.0.0.1"},
                                  {"port", floods[i].Port()}});
  }
  testing::Program p(ZM_BINARY, json::Object{{"scales", std::move(scales)}});
  // The cabinet's page watches both; the streams are never read.
  std::vector<int> watchers;
  for (const auto& key : keys) {
    int fd = testing::ConnectTo(p.Port());
    ASSERT_GE(fd, 0);
    const std::string req = "GET /local/v1/scales/stream?key=" + key + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                            std::to_string(p.Port()) + "\r\nOrigin: " + testing::CabinetOrigin() + "\r\n\r\n";
    ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    watchers.push_back(fd);
  }
  for (const auto& flood : floods)
    for (int i = 0; i < 500 && flood.Connections() == 0; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(500ms);  // the floods fill the program's buffers
  {
    Watchdog dog(p.Proc(), 30s);
    for (int round = 0; round < 3; ++round) {
      const auto begun = std::chrono::steady_clock::now();
      EXPECT_EQ(p.Page("GET", "/api/status").status, 200);
      EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s) << "round " << round;
    }
  }
  int status = -1;
  EXPECT_LT(quit(p, status), 6s);
  EXPECT_EQ(status, 0);
  for (int fd : watchers) ::close(fd);
}

}  // namespace
}  // namespace zm
