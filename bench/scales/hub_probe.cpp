// The scale hub under its working load: one scale (the simulator, in a
// process of its own on loopback) polled ten times a second, 16 subscribers.
// Reports this process's CPU time per reading and the delay from the scale's
// answer arriving to the last subscriber holding the reading, and for scale
// the CPU time one bare timer wake-up costs on this machine.
//   bench_scales_hub [seconds, default 30] [subscribers, default 16] [threads, default 2]
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/runtime.hpp"
#include "scales/hub.hpp"
#include "support/process.hpp"

namespace asio = boost::asio;
using namespace zm;
using namespace std::chrono;

namespace {

// Starts the simulator, builds a hub for it inside this process and times readings on their way to
// the subscribers. TimedLink sits under the hub and stamps answeredAt whenever bytes arrive; each
// consume coroutine subtracts that stamp from its own clock and keeps the largest delay per
// reading in the shared Delays. The pairing holds only while a reading reaches all subscribers
// before the next answer moves the stamp. main lets the polling settle, takes CPU snapshots around
// a fixed sleep, and closes the hub before stopping the runtime that executes its work.
std::atomic<int64_t> answeredAt{0};  // steady nanoseconds of the last answer

int64_t nowNs() { return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count(); }

// Notes when answer bytes arrive; otherwise the real link.
class TimedLink : public scales::Link, public scales::Redialer {
 public:
  explicit TimedLink(std::shared_ptr<scales::Link> l) : l_(std::move(l)) {}
  Result<void> Close() override { return l_->Close(); }
  asio::awaitable<void> Drain() override { return l_->Drain(); }
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf, Duration wait) override {
    auto n = co_await l_->Read(buf, wait);
    // A failed or empty read leaves the stamp alone. An answer that comes in several pieces moves
    // it each time, so the delay counts from the last piece.
    if (n && *n > 0) answeredAt = nowNs();
    co_return n;
  }
  asio::awaitable<Result<void>> Write(scales::Bytes data) override { return l_->Write(std::move(data)); }
  // The wrapper always presents itself as a Redialer, so the link inside must be one too: the
  // reference cast throws std::bad_cast otherwise.
  asio::awaitable<Result<void>> Redial() override { return dynamic_cast<scales::Redialer&>(*l_).Redial(); }

 private:
  std::shared_ptr<scales::Link> l_;
};

asio::awaitable<Result<std::shared_ptr<scales::Link>>> timedOpen(ScopePtr ctx, config::Scale s, scales::SerialMode m) {
  auto l = co_await scales::openLink(ctx, s, m);
  if (!l) co_return Fail(l.error());
  co_return std::make_shared<TimedLink>(*l);
}

struct Delays {
  std::mutex mu;
  std::map<const scales::Event*, int64_t> last;  // per reading: the latest delivery
  std::vector<scales::EventPtr> keep;            // so event addresses stay unique
};

asio::awaitable<void> consume(std::shared_ptr<scales::EventChannel> ch, std::shared_ptr<Delays> d) {
  while (auto e = co_await ch->Receive()) {
    if (!e->Reading) continue;
    // The clock is read before the lock is taken, so waiting for other subscribers at the mutex
    // does not count as delay.
    int64_t delay = nowNs() - answeredAt.load();
    // Taken after the await and released at the end of the pass, so the mutex is not held while
    // the coroutine is suspended.
    std::lock_guard lk(d->mu);
    // The first subscriber inserts its delay and later ones can only raise it: 40, 90 and 70 us
    // leave 90 us.
    auto [it, fresh] = d->last.try_emplace(e.get(), delay);
    if (fresh) d->keep.push_back(e);
    it->second = std::max(it->second, delay);
  }
}

struct Cpu {
  double user = 0, sys = 0;
};

// RUSAGE_SELF adds up all threads of this process, so the runtime's threads count and the
// simulator's process does not.
Cpu cpuNow(int who = RUSAGE_SELF) {
  rusage u{};
  getrusage(who, &u);
  auto s = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return {s(u.ru_utime), s(u.ru_stime)};
}

// CPU seconds of one thread sleeping and waking, the floor of any timer.
double wakeupCost() {
  Cpu a = cpuNow(RUSAGE_THREAD);
  for (int i = 0; i < 50; ++i) std::this_thread::sleep_for(10ms);
  Cpu b = cpuNow(RUSAGE_THREAD);
  return (b.user + b.sys - a.user - a.sys) / 50;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  int subscribers = argc > 2 ? std::atoi(argv[2]) : 16;
  testing::Process sim(ZM_SCALE_SIM, {"--protocol", "mertech-m-er", "--tcp", "127.0.0.1:0", "--weight", "1250"}, {});
  int port = 0;
  for (int i = 0; i < 1000 && !port; ++i) {
    auto out = sim.Stdout();
    // The newline must be there too, or a port cut short by a partial read would be parsed; 14 is
    // the length of the prefix.
    if (auto at = out.find("tcp 127.0.0.1:"); at != std::string::npos && out.find('\n', at) != std::string::npos)
      port = std::stoi(out.substr(at + 14));
    else
      std::this_thread::sleep_for(10ms);
  }
  if (!port) {
    std::fprintf(stderr, "scale-sim did not start\n");
    return 1;
  }

  auto dir = std::filesystem::temp_directory_path() / ("zm-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto cfg = std::make_shared<config::Config>(dir / "config.json", config::Environment{nullptr, "bench"});
  config::Scale scale{"scale-tcp:127.0.0.1:" + std::to_string(port), "Весы", "", "mertech-m-er", "tcp", "127.0.0.1", port};
  cfg->Update([&](config::Data& d) { d.Scales = std::vector<config::Scale>{scale}; });

  int threads = argc > 3 ? std::atoi(argv[3]) : 2;
  Runtime runtime(threads);
  runtime.Start();
  scales::HubOptions o;
  o.cfg = cfg;
  // Log lines are dropped, so writing them out adds nothing to the measured CPU time.
  o.logger = std::make_shared<Logger>([](std::string_view) {});
  o.open = timedOpen;
  auto hub = std::make_unique<scales::Hub>(std::move(o), runtime.Executor());
  auto delays = std::make_shared<Delays>();
  std::vector<scales::Subscription> subs;
  for (int i = 0; i < subscribers; ++i) {
    auto s = hub->Subscribe(scale.Key);
    if (!s) return 1;
    asio::co_spawn(runtime.Strand(), consume(s->Events, delays), asio::detached);
    subs.push_back(*s);
  }

  std::this_thread::sleep_for(2s);  // connected and polling
  size_t before;
  {
    std::lock_guard lk(delays->mu);
    // A new reading adds one entry to both last and keep, so this size is also the index in keep
    // where the measured readings begin.
    before = delays->last.size();
  }
  Cpu cpu0 = cpuNow();
  std::this_thread::sleep_for(seconds * 1s);
  Cpu cpu1 = cpuNow();
  double user = cpu1.user - cpu0.user, sys = cpu1.sys - cpu0.sys;
  std::vector<int64_t> late;
  {
    std::lock_guard lk(delays->mu);
    size_t i = 0;
    // With 20 readings kept before the window and 320 after it, the last 300 are taken.
    for (const auto& kept : delays->keep)
      if (i++ >= before) late.push_back(delays->last[kept.get()]);
  }
  hub->Close();
  runtime.Stop();
  sim.Signal(SIGTERM);
  sim.Wait(5s);
  std::filesystem::remove_all(dir);
  if (late.empty()) {
    std::fprintf(stderr, "no readings\n");
    return 1;
  }
  std::sort(late.begin(), late.end());
  auto us = [](int64_t ns) { return static_cast<double>(ns) / 1000.0; };
  std::printf("readings: %zu in %d s (%.1f per second), %d subscribers\n", late.size(), seconds,
              static_cast<double>(late.size()) / seconds, subscribers);
  // Turns CPU seconds into microseconds per reading: 0.06 s over 300 readings gives 200 us.
  double per = 1e6 / static_cast<double>(late.size());
  std::printf("cpu per reading: %.1f us (user %.1f, system %.1f), %d runtime threads\n", (user + sys) * per, user * per,
              sys * per, threads);
  std::printf("one bare timer wake-up on this machine: %.1f us of cpu\n", wakeupCost() * 1e6);
  std::printf("answer to last subscriber: median %.1f us, p99 %.1f us, max %.1f us\n", us(late[late.size() / 2]),
              us(late[std::min(late.size() - 1, late.size() * 99 / 100)]), us(late.back()));
  return 0;
}
