// The hub's own work per reading, without the operating system's wake-ups:
// a MERTECH scale that answers at once from memory, no polling pause, and
// 16 subscribers on one thread. Each iteration is one reading delivered to
// all 16.
#include <benchmark/benchmark.h>

#include <deque>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <unistd.h>

#include "scales/hub.hpp"

namespace asio = boost::asio;
using namespace zm;

namespace {

// Answers every MERTECH request at once.
class MemoryScale : public scales::Link {
 public:
  Result<void> Close() override { return Ok(); }
  asio::awaitable<void> Drain() override { co_return; }
  // Never waits and ignores the time limit: it hands over what is pending, up to the buffer's
  // size, and 0 bytes when nothing is. A shorter buffer leaves the rest for the next call: reading
  // 5 of the 18 weight bytes keeps 13.
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf, Duration) override {
    size_t n = std::min(buf.size(), pending_.size());
    std::copy_n(pending_.begin(), n, buf.begin());
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }
  asio::awaitable<Result<void>> Write(scales::Bytes req) override {
    static const scales::Bytes weight = {14, 0, 0, 0, 2, 0, 0xFF, 0x41, 0, 0xE2, 0x04, 0, 0, 0, 0, 0, 0, 1};
    static const scales::Bytes identity = {6, 0, 0, 0, 2, 0, 0xFF, 0x17, 0, 0, 0};
    // Byte 7 of the request picks the answer: 0x41 gets the weight, anything else the identity. A
    // request must therefore have at least 8 bytes.
    const auto& a = req[7] == 0x41 ? weight : identity;
    pending_.insert(pending_.end(), a.begin(), a.end());
    co_return Ok();
  }

 private:
  // Answer bytes written but not yet read, in order; Write adds at the back and Read takes from
  // the front.
  std::deque<uint8_t> pending_;
};

// Ignores the scale's settings and gives each opening a new link with nothing pending.
asio::awaitable<Result<std::shared_ptr<scales::Link>>> openMemory(ScopePtr, config::Scale, scales::SerialMode) {
  co_return std::make_shared<MemoryScale>();
}

// No pause between readings, but a turn for every subscriber first.
asio::awaitable<bool> yield(ScopePtr scope, Duration) {
  // Posting puts the hub behind the handlers already queued on this thread, so subscribers with an
  // event waiting run before the next reading. Returning false tells the hub that its scope was
  // cancelled.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return !scope->IsCancelled();
}

// Runs until the channel yields no more events. Events without a reading are passed over, so the
// count holds deliveries only. A plain counter is enough because all 16 consumers share one
// thread.
asio::awaitable<void> consume(std::shared_ptr<scales::EventChannel> ch, int64_t* received) {
  while (auto e = co_await ch->Receive())
    if (e->Reading) ++*received;
}

void BM_HubReadingTo16Subscribers(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / ("zm-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto cfg = std::make_shared<config::Config>(dir / "config.json", config::Environment{nullptr, "bench"});
  config::Scale scale{"scale-tcp:10.0.0.1:1111", "Весы", "", "mertech-m-er", "tcp", "10.0.0.1", 1111};
  cfg->Update([&](config::Data& d) { d.Scales = std::vector<config::Scale>{scale}; });

  asio::io_context ioc;
  // The hub takes its link and its pause from these options, which is how the memory scale and the
  // yielding sleep replace the real ones.
  scales::HubOptions o;
  o.cfg = cfg;
  o.open = openMemory;
  o.sleep = yield;
  scales::Hub hub(std::move(o), ioc.get_executor());
  int64_t received = 0;
  // Keeps the subscriptions alive for the whole benchmark.
  std::vector<scales::Subscription> subs;
  for (int i = 0; i < 16; ++i) {
    subs.push_back(*hub.Subscribe(scale.Key));
    asio::co_spawn(ioc, consume(subs.back().Events, &received), asio::detached);
  }
  int64_t target = 0;
  for (auto _ : state) {
    // Each iteration asks for 16 more deliveries, one per subscriber, so after the third the total
    // must be 48. The target adds up, so deliveries that came early count towards the next
    // iteration.
    target += 16;
    while (received < target) ioc.run_one();
  }
  hub.Close();
  // Lets the hub and the consumers finish after Close, while the counter and the channels they use
  // still exist.
  ioc.run();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_HubReadingTo16Subscribers);

}  // namespace

BENCHMARK_MAIN();
