// How long a cabinet job takes from the moment the cabinet queues it (and
// says "jobs" on the channel) to the last byte reaching a printer on
// loopback; with the channel, and with polling alone.
//
//   bench_cabinet_latency [--jobs 200] [--mode channel|polling|both]
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "agent/agent.hpp"
#include "app/reloading_api.hpp"
#include "cabinet-sim/sim.hpp"
#include "core/encoding.hpp"
#include "core/runtime.hpp"
#include "core/task_group.hpp"
#include "printer/tcp_printer.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace zm;

namespace {

// A raw printer port: notes when the last byte of each connection arrived.
class Sink {
 public:
  // Port 0 lets the system pick a free port. The accept coroutine is queued before the thread
  // starts, because run() returns at once when it has no work. The thread starts in the body, when
  // the members declared after thread_ already exist.
  Sink() : acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(ioc_, accept(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // An accept is normally still outstanding here, so run() would not return by itself and join()
  // would hang without the stop() before it.
  ~Sink() {
    ioc_.stop();
    thread_.join();
  }
  int Port() const { return acceptor_.local_endpoint().port(); }

  // Waits for the job whose payload is text; the time its last byte came.
  std::optional<Clock::time_point> Wait(const std::string& text, Clock::duration limit) {
    std::unique_lock lk(mu_);
    // The predicate is checked before sleeping, so a job that arrived before this call is found at
    // once.
    if (!cv_.wait_for(lk, limit, [&] { return done_.contains(text); })) return std::nullopt;
    return done_[text];
  }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Each connection gets its own coroutine, so the next accept doesn't wait for this one to
      // finish sending. They all share the one thread.
      asio::co_spawn(ioc_, receive(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> receive(tcp::socket s) {
    std::string data;
    Clock::time_point last;
    char buf[4096];
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (n) {
        // Taken at each read that brings data, so the time kept is that of the final bytes and not
        // of the connection closing after them.
        last = Clock::now();
        data.append(buf, n);
      }
      if (ec) break;
    }
    // The job is published only once its connection has ended, since only then is the payload
    // known to be whole. The lock is taken after the last co_await, so it is never held across a
    // suspension.
    std::lock_guard lk(mu_);
    done_[data] = last;
    cv_.notify_all();
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Keyed by the whole payload. A second job with identical bytes would overwrite the first one's
  // time, so callers must make each payload different.
  std::map<std::string, Clock::time_point> done_;
};

// The one network printer the cabinet prints on, opened as the registry opens it.
class OnePrinter : public printer::Printers {
 public:
  explicit OnePrinter(printer::Info info) : info_(std::move(info)) {}
  Result<std::shared_ptr<printer::Printer>> Open(const std::string& key) override {
    // Jobs must carry exactly the key this object was built with; any other fails here and never
    // reaches the sink.
    if (key != info_.Key) return Fail(Errorf("принтер «{}» не найден на этом компьютере", key));
    return std::make_shared<printer::TCPPrinter>(
        printer::NewTCPPrinter(info_.Key, info_.Name, info_.Host, info_.TCP));
  }
  config::Profile ProfileFor(const printer::Info&) override { return config::DefaultProfile(); }
  asio::awaitable<Result<std::vector<printer::Info>>> Refresh() override { co_return std::vector{info_}; }
  std::vector<printer::Info> Reported() override { return {info_}; }

 private:
  printer::Info info_;
};

struct Figures {
  std::vector<double> ms;
  // Jobs that did not arrive within the wait limit; they leave no entry in ms, so the percentiles
  // cover delivered jobs only.
  int lost = 0;
};

void report(const char* mode, Figures f) {
  std::sort(f.ms.begin(), f.ms.end());
  // Picks the nearest rank in the sorted times: with 200 values, q = 0.5 gives 0.5 * 199 + 0.5 =
  // 100, so index 100, and q = 0.99 gives index 197. With no values it prints 0.
  auto at = [&](double q) { return f.ms.empty() ? 0.0 : f.ms[std::min(f.ms.size() - 1, size_t(q * (f.ms.size() - 1) + 0.5))]; };
  fmt::print("{:8} jobs={} lost={} median={:.2f} ms p99={:.2f} ms min={:.2f} ms max={:.2f} ms\n", mode, f.ms.size(), f.lost,
             at(0.5), at(0.99), f.ms.empty() ? 0.0 : f.ms.front(), f.ms.empty() ? 0.0 : f.ms.back());
}

// Builds a whole bench for one mode: simulated cabinet, sink, config and agent. Jobs then go
// through one at a time, each queued only after the previous one arrived or timed out.
Figures measure(bool channel, int jobs) {
  int hello = channel ? 3600 : 30;
  auto sim = cabinetsim::Server::Start({.PollSeconds = 0, .HelloPollSeconds = hello});
  if (!sim) {
    fmt::print(stderr, "{}\n", sim.error().Text());
    std::exit(1);
  }
  Sink sink;
  printer::Info info{.Key = fmt::format("tcp:127.0.0.1:{}", sink.Port()), .Name = "Стенд", .Kind = "tcp",
                     .Host = "127.0.0.1", .TCP = sink.Port(), .IsLabel = true};
  std::string secret = (*sim)->AddDevice("bench");
  auto dir = std::filesystem::temp_directory_path() / fmt::format("zm-bench-{}", ::getpid());
  auto cfg = std::make_shared<config::Config>(dir / "config.json", config::Environment{});
  cfg->Update([&](config::Data& d) {
    d.Server = (*sim)->BaseURL();
    d.DeviceID = "bench";
    d.SecretToken = secret;
    d.PollSeconds = 2;
  });
  Runtime rt(2);
  rt.Start();
  auto logger = std::make_shared<Logger>(nullptr);
  auto agent = agent::Agent::Make(cfg, std::make_shared<app::reloadingAPI>(cfg, app::clientFor(*cfg)),
                                  std::make_shared<OnePrinter>(info), logger);
  auto scope = Scope::Make();
  TaskGroup tasks(logger);
  tasks.Spawn(rt.Strand(), agent->Run(scope), "опрос");
  // Both ends must see the channel before the first job is queued, or early jobs would be timed
  // without it.
  if (channel) {
    tasks.Spawn(rt.Strand(), agent->RunChannel(scope, app::channelDialer(cfg)), "канал");
    while ((*sim)->Device("bench")->Channels == 0 || !agent->Status().Channel) std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(300ms);  // past the first pass

  Figures f;
  std::mt19937 rnd(7);
  for (int i = 0; i < jobs; ++i) {
    // Spreads the queueing moments over 0 to 1999 ms, matching the 2 s poll setting. Otherwise
    // each job would follow right after the previous delivery, at nearly the same point of the
    // polling cycle. The fixed seed repeats the same delays in every run.
    if (!channel) std::this_thread::sleep_for(std::chrono::milliseconds(rnd() % 2000));
    // The job number in the text makes the payload unique, which Sink::Wait relies on to tell jobs
    // apart.
    std::string payload = fmt::format("SIZE 58 mm,30 mm\r\nCLS\r\nTEXT 10,10,\"3\",0,1,1,\"{}\"\r\nPRINT 1\r\n", i);
    // Started before QueueJob, so the cost of queueing and encoding counts too.
    auto start = Clock::now();
    (*sim)->QueueJob("bench", {.PrinterKey = info.Key, .Name = "bench", .Language = "tspl", .Copies = 1,
                               .PayloadBase64 = Base64Encode(payload)});
    auto last = sink.Wait(payload, 10s);
    if (!last) {
      ++f.lost;
      continue;
    }
    f.ms.push_back(std::chrono::duration<double, std::milli>(*last - start).count());
  }
  // The agent's loops are told to end before the runtime that carries them is stopped.
  scope->Cancel();
  rt.Stop();
  std::filesystem::remove_all(dir);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int jobs = 200;
  std::string mode = "both";
  // Options are read as name and value pairs; a last name without a value is ignored, and so is an
  // unknown pair.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--jobs") jobs = std::atoi(argv[i + 1]);
    else if (a == "--mode") mode = argv[i + 1];
  }
  if (mode == "channel" || mode == "both") report("channel", measure(true, jobs));
  if (mode == "polling" || mode == "both") report("polling", measure(false, jobs));
  return 0;
}
