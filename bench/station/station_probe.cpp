// The station under its working load, in the built program: eight terminals
// watch two simulated scales (10 readings a second each) and each prints a
// 14 KB label every second. Reports the delay from a scale's answer to each
// terminal, the print latency from the binary frame to the printer's last
// byte, the program's memory per idle terminal and its CPU.
//   station_probe SECONDS ADDRESS
// ADDRESS is a private address of this network namespace that the
// terminals connect from and to (the station admits no loopback peers).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "cabinet-sim/sim.hpp"
#include "core/json.hpp"
#include "lan/cert.hpp"
#include "printer-sink/sink.hpp"
#include "scale-sim/sim.hpp"
#include "support/process.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "terminal-sim/terminal.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace zm {
namespace {

// Runs the program as a child process between two in-process scales and a printer sink, whose
// ports go into config.json before the start. Each scale answers with a weight it has not used
// before and remembers when, so a terminal thread can turn the weight in a reading into a delay.
// Labels work alike: the first line carries an id, under which the sending thread stores a time in
// sentAt and the sink's callback one in printedAt, both under jobMu. main joins the terminal
// threads, waits for late labels and only then pairs the two maps.
constexpr char kDevice[] = "dev-bench";
// The same secret, device id and company number go into the program's config and into each
// terminal's ticket, so they have to change together.
constexpr char kSecret[] = "bench-secret";
constexpr int kTerminals = 8;
constexpr size_t kLabel = 14 * 1024;

// A MERTECH scale on loopback whose every answer carries a new weight, so
// each reading a terminal gets names the moment the scale gave it.
class StampedScale {
 public:
  StampedScale() : scale_(scalesim::Scale::Make("mertech-m-er")), acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    // Started in the body, when the members declared after thread_ that serve uses are already
    // built; the port is bound by then, so Port works at once.
    thread_ = std::thread([this] { serve(); });
  }
  ~StampedScale() {
    stop_ = true;
    boost::system::error_code ec;
    acceptor_.close(ec);
    if (thread_.joinable()) thread_.join();
  }
  int Port() const { return acceptor_.local_endpoint().port(); }
  // Gives nullopt for a weight with no recorded time; the caller then takes no sample.
  std::optional<Clock::time_point> AnsweredAt(int64_t weight) {
    std::lock_guard lk(mu_);
    auto it = at_.find(weight);
    if (it == at_.end()) return std::nullopt;
    return it->second;
  }

 private:
  // Serves one connection at a time: a read error, including the peer closing, goes back to
  // accept, and an accept error ends the thread.
  void serve() {
    while (!stop_) {
      boost::system::error_code ec;
      asio::ip::tcp::socket s(ioc_);
      acceptor_.accept(s, ec);
      if (ec) return;
      scalesim::Bytes pending;
      uint8_t buf[512];
      for (;;) {
        size_t n = s.read_some(asio::buffer(buf), ec);
        if (ec) break;
        pending.insert(pending.end(), buf, buf + n);
        // Each read that brings bytes takes the next number, so no weight repeats on this scale
        // and it can serve as the key in at_.
        int64_t w = ++weight_;
        scale_->Update([&](scalesim::State& st) { st.weight = w; });
        auto reply = scale_->Answer(pending);
        for (const auto& chunk : reply.chunks) asio::write(s, asio::buffer(chunk), ec);
        std::lock_guard lk(mu_);
        at_[w] = Clock::now();
      }
    }
  }

  std::unique_ptr<scalesim::Scale> scale_;
  asio::io_context ioc_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> weight_{0};
  std::mutex mu_;
  std::map<int64_t, Clock::time_point> at_;
};

struct Samples {
  std::mutex mu;
  std::vector<double> delivery, print;
  void Add(std::vector<double>& v, Clock::duration d) {
    std::lock_guard lk(mu);
    v.push_back(std::chrono::duration<double, std::milli>(d).count());
  }
};

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Polls stderr for the prefix and returns the rest of its line, but only once the newline is
// there, so a half-written port is not taken. An empty string means the limit passed.
std::string waitLine(testing::Process& p, const std::string& prefix, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    auto err = p.Stderr();
    if (auto at = err.find(prefix); at != std::string::npos) {
      auto end = err.find('\n', at);
      if (end != std::string::npos) return err.substr(at + prefix.size(), end - at - prefix.size());
    }
    std::this_thread::sleep_for(20ms);
  }
  return "";
}

}  // namespace
}  // namespace zm

int main(int argc, char** argv) {
  using namespace zm;
  int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  std::string address = argc > 2 ? argv[2] : "";
  if (address.empty()) {
    std::fprintf(stderr, "station_probe SECONDS ADDRESS (a private address of this namespace)\n");
    return 2;
  }
  StampedScale scaleA, scaleB;
  tools::PrinterSink sink;
  std::mutex jobMu;
  std::map<std::string, Clock::time_point> printedAt;
  sink.OnJob([&](const std::string& job) {
    auto now = Clock::now();
    std::lock_guard lk(jobMu);
    // The key is the label's first line, such as "JOB T0-1", the same text the sender uses in
    // sentAt.
    printedAt[job.substr(0, job.find('\n'))] = now;
  });

  testing::TempDir home;
  auto settings = home / "config" / "Zenvir Mostin";
  std::filesystem::create_directories(settings);
  auto scale = [](int port) {
    return json::Object{{"key", fmt::format("scale-tcp:127.0.0.1:{}", port)}, {"name", "Весы"}, {"driver", "mertech-m-er"},
                        {"kind", "tcp"}, {"host", "127.0.0.1"}, {"port", port}};
  };
  std::string printerKey = fmt::format("tcp:127.0.0.1:{}", sink.Port());
  json::Object cfg{{"server", "http://127.0.0.1:9"}, {"deviceId", kDevice}, {"secretToken", kSecret}, {"companyId", 7701},
                   {"stationLan", true}, {"stationLanPort", 48443},
                   {"network", json::Array{json::Object{{"key", printerKey}, {"name", "Склад"}, {"host", "127.0.0.1"}, {"port", sink.Port()}}}},
                   {"scales", json::Array{scale(scaleA.Port()), scale(scaleB.Port())}}};
  testing::WriteAll(settings / "config.json", json::Write(testing::LocalOnly(std::move(cfg))));
  auto env = testing::IsolatedEnv(home.Path());
  // To tell the allocator's per-thread arenas apart from what a terminal holds.
  if (const char* v = std::getenv("MALLOC_ARENA_MAX")) env["MALLOC_ARENA_MAX"] = v;
  testing::Process program(ZM_BINARY, {"-minimized"}, env);
  std::string port = waitLine(program, "вход станции на ТСД открыт: порт ", 10s);
  if (port.empty()) {
    std::fprintf(stderr, "the station did not open:\n%s\n", program.Stderr().c_str());
    return 1;
  }
  auto fingerprint = lan::Fingerprint(testing::ReadAll(settings / lan::kCertFile));
  std::this_thread::sleep_for(2s);
  long rssBefore = testing::StatusKB(program.Pid(), "VmRSS");

  terminalsim::Options o;
  o.Host = address;
  o.Bind = address;
  o.Port = std::stoi(port);
  o.Fingerprint = *fingerprint;
  std::vector<std::unique_ptr<terminalsim::Terminal>> terminals;
  // The first terminal also pays for what the program sets up once (OpenSSL's
  // tables, thread arenas); the others show what a terminal itself costs. The
  // second may still pay for the other I/O thread's first handshake.
  long rssFirst = 0, rssSecond = 0;
  for (int i = 0; i < kTerminals; ++i) {
    auto t = terminalsim::Terminal::Connect(o);
    if (!t) {
      std::fprintf(stderr, "terminal %d: %s\n", i, t.error().Text().c_str());
      return 1;
    }
    cabinetsim::TicketRequest req;
    req.Terminal = fmt::format("tsd-{}", i);
    auto h = terminalsim::Hello(**t, cabinetsim::SignTicket(kSecret, req, kDevice, 7701), "");
    if (!h || h->Type() != "hello") {
      std::fprintf(stderr, "terminal %d not admitted: %s\n", i, h ? h->Text.c_str() : h.error().Text().c_str());
      return 1;
    }
    terminals.push_back(std::move(*t));
    if (i < 2) {
      std::this_thread::sleep_for(1s);
      (i == 0 ? rssFirst : rssSecond) = testing::StatusKB(program.Pid(), "VmRSS");
    }
  }
  std::this_thread::sleep_for(3s);
  long rssIdle = testing::StatusKB(program.Pid(), "VmRSS");

  Samples samples;
  std::atomic<int> failedPrints{0}, lostPrints{0};
  std::map<std::string, Clock::time_point> sentAt;
  double cpuStart = testing::CpuSeconds(program.Pid());
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < kTerminals; ++i) {
    // i is copied because the loop goes on changing it; the rest is borrowed by reference, which
    // holds because main joins the threads before those variables go away.
    threads.emplace_back([&, i] {
      auto& t = *terminals[i];
      for (const auto& key : {scaleA.Port(), scaleB.Port()})
        (void)t.Send(json::Object{{"type", "scales.watch"}, {"key", fmt::format("scale-tcp:127.0.0.1:{}", key)}, {"on", true}});
      // Spreads the eight terminals over the second: terminal 0 starts at 0 ms, terminal 7 at 875
      // ms.
      auto next = start + std::chrono::milliseconds(125 * i);
      int n = 0;
      while (Clock::now() - start < std::chrono::seconds(seconds)) {
        if (Clock::now() >= next) {
          std::string id = fmt::format("T{}-{}", i, ++n);
          // The id line comes on top of the filler: for T0-1 it adds 9 bytes to 14336, and
          // print.begin announces the sum, 14345.
          std::string label = "JOB " + id + "\n" + std::string(kLabel, 'x');
          (void)t.Send(json::Object{{"type", "print.begin"}, {"id", id}, {"printerKey", printerKey}, {"size", label.size()}});
          // Taken after print.begin, so only the binary frame onward is timed. The id is stored
          // after sending; a printer that finishes sooner makes no difference, because the maps
          // are paired after the join.
          auto at = Clock::now();
          (void)t.SendBinary(label);
          {
            std::lock_guard lk(jobMu);
            sentAt["JOB " + id] = at;
          }
          // Steps from the planned time and not from now, so one delay does not shift the later
          // labels; overdue ones go out on the following passes.
          next += 1s;
        }
        // Waits for a message no longer than until the next label is due; the 1 ms floor keeps the
        // limit positive when a label is already overdue.
        auto in = t.Read(std::chrono::duration_cast<std::chrono::milliseconds>(std::max(next - Clock::now(), Clock::duration(1ms))));
        if (!in) continue;
        if (in->Closed) return;
        std::string type = in->Type();
        if (type == "scales.reading") {
          auto w = in->Message.at("weight").as_int64();
          // Both scales count from 1, so a weight alone is ambiguous; the port inside the key
          // tells which scale's times to search.
          bool a = json::Write(in->Message.at("key")).find(std::to_string(scaleA.Port())) != std::string::npos;
          auto answered = (a ? scaleA : scaleB).AnsweredAt(w);
          if (answered) samples.Add(samples.delivery, in->At - *answered);
        } else if (type == "print.failed") {
          ++failedPrints;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  double cpu = testing::CpuSeconds(program.Pid()) - cpuStart;
  double wall = std::chrono::duration<double>(Clock::now() - start).count();
  // The last labels are still on their way.
  for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
    // The lock covers one check only and is free during the 50 ms sleep, so the sink's callback
    // can record the labels being waited for.
    std::lock_guard lk(jobMu);
    if (std::all_of(sentAt.begin(), sentAt.end(), [&](const auto& kv) { return printedAt.contains(kv.first); })) break;
  }
  {
    std::lock_guard lk(jobMu);
    for (const auto& [id, at] : sentAt) {
      auto it = printedAt.find(id);
      if (it == printedAt.end()) {
        ++lostPrints;
        auto late = std::chrono::duration<double>(Clock::now() - at).count();
        fmt::print(stderr, "не дошло: {} (отправлено {:.1f} с назад)\n", id, late);
      }
      else samples.Add(samples.print, it->second - at);
    }
  }
  long rssEnd = testing::StatusKB(program.Pid(), "VmRSS");
  program.Signal(15);
  program.Wait(10s);

  fmt::print("станция: {} ТСД, 2 весов по 10 показаний/с, этикетка {} КБ раз в секунду на каждом ТСД, {} с\n", kTerminals,
             kLabel / 1024, seconds);
  fmt::print("доставка показаний (от ответа весов до ТСД): {} шт., p50 {:.2f} мс, p99 {:.2f} мс, макс {:.2f} мс\n",
             samples.delivery.size(), pct(samples.delivery, 0.5), pct(samples.delivery, 0.99), pct(samples.delivery, 1.0));
  fmt::print("печать (от двоичного кадра до последнего байта на принтере): {} шт., p50 {:.2f} мс, p99 {:.2f} мс, макс {:.2f} мс, "
             "не дошло {}, отказов {}\n",
             samples.print.size(), pct(samples.print, 0.5), pct(samples.print, 0.99), pct(samples.print, 1.0), lostPrints.load(), failedPrints.load());
  fmt::print("память программы: до ТСД {} КБ, с {} ТСД без дела {} КБ ({:.1f} КБ на ТСД), после нагрузки {} КБ\n", rssBefore,
             kTerminals, rssIdle, static_cast<double>(rssIdle - rssBefore) / kTerminals, rssEnd);
  // With 40000 KB before, 42000 after the first, 42500 after the second and 44000 idle, this gives
  // 2000 for the first, 2000 / 7 = 285.7 for each later one and 1500 / 6 = 250 for each after the
  // second.
  fmt::print("память на ТСД без дела: первый {} КБ, каждый следующий {:.1f} КБ, каждый после второго {:.1f} КБ\n",
             rssFirst - rssBefore, static_cast<double>(rssIdle - rssFirst) / (kTerminals - 1),
             static_cast<double>(rssIdle - rssSecond) / (kTerminals - 2));
  fmt::print("процессор программы: {:.2f} с за {:.0f} с ({:.1f}% одного ядра)\n", cpu, wall, 100 * cpu / wall);
  // _Exit neither flushes stdio nor runs destructors, so the output is flushed and the home
  // directory removed by hand.
  std::fflush(stdout);
  std::error_code ignored;
  std::filesystem::remove_all(home.Path(), ignored);
  // The simulated scales' threads sit in blocking accepts; nothing is left to tidy.
  std::_Exit(0);
}
