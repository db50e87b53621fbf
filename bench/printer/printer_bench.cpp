// How long Print takes for a 14 KB label job, to a network printer on
// loopback and through a private CUPS scheduler to the printer sink (each the
// median of 50 jobs), and what one health request answered from memory costs.
//
//   build/bench/printer/bench_printer
#include <cstdlib>
#include <filesystem>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "config/config.hpp"
#include "printer-sink/private_cups.hpp"
#include "printer-sink/sink.hpp"
#include "printer/registry.hpp"
#include "printer/spooler_enumerator.hpp"
#include "printer/tcp_printer.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace zm;

namespace {

// 14,000 equal bytes and no real label commands: both routes only have to carry them.
const std::string kJob(14 * 1000, 'L');

// Points at a local of main, which sets it before the benchmarks run and keeps it alive until they
// end.
tools::PrinterSink* sink;
std::shared_ptr<platform::Spooler> spooler;

// Runs one coroutine to its end on the calling thread. An io_context that has run out of work
// stays stopped, so without restart() the second call would return at once and its job would not
// run.
void run(asio::io_context& ioc, asio::awaitable<void> task) {
  asio::co_spawn(ioc, std::move(task), asio::detached);
  ioc.restart();
  ioc.run();
}

// Takes references, which is fine because run() blocks until the coroutine is finished. A failed
// print marks the benchmark as failed with the printer's own message, so it isn't timed as a fast
// success.
asio::awaitable<void> printOnce(printer::Printer& p, benchmark::State& state) {
  auto r = co_await p.Print(kJob);
  if (!r) state.SkipWithError(r.error().Text().c_str());
}

void BM_PrintTCP(benchmark::State& state) {
  auto p = printer::NewTCPPrinter("tcp:bench", "Склад", "127.0.0.1", sink->Port());
  asio::io_context ioc;
  for (auto _ : state) run(ioc, printOnce(p, state));
}

void BM_PrintCUPS(benchmark::State& state) {
  printer::Info info;
  auto list = printer::SpoolerEnumerator(spooler).List();
  // Finds the queue that main added, by name; the two spellings must stay the same.
  for (auto& i : list.value())
    if (i.Name == "Label") info = i;
  printer::SpoolerPrinter p(info, [](const std::string& n) { return spooler->Open(n); });
  asio::io_context ioc;
  for (auto _ : state) run(ioc, printOnce(p, state));
}

void BM_HealthFromMemory(benchmark::State& state) {
  asio::io_context ioc;
  auto cfg = std::make_shared<config::Config>(fs::temp_directory_path() / "bench-printer-config.json",
                                              config::Environment{});
  // The probe is a stub that succeeds at once, so the address used below is not contacted through
  // it and network time stays out of the figures.
  auto book = std::make_shared<printer::healthBook>(
      ioc.get_executor(), MonoNow, [](const printer::Info&) { return std::string(); },
      [](std::string, int) -> asio::awaitable<Result<void>> { co_return Ok(); });
  printer::Registry registry(std::make_shared<printer::SpoolerEnumerator>(spooler), cfg, book,
                             [](const std::string& n) { return spooler->Open(n); });
  auto info = printer::NewTCPPrinter("tcp:10.0.0.5:9100", "Склад", "10.0.0.5", 9100).info;
  // The coroutine reaches its captures through this lambda object, so the object needs a name and
  // must live until run() returns.
  auto loop = [&]() -> asio::awaitable<void> {
    auto first = registry.Health(info);  // starts the one probe; later answers come from memory
    co_await std::move(first);
    // The timing loop sits inside the coroutine, so one run() serves all iterations and starting
    // the event loop isn't counted in each request.
    for (auto _ : state) {
      auto asking = registry.Health(info);
      printer::Health h = co_await std::move(asking);
      benchmark::DoNotOptimize(h);
    }
  };
  auto task = loop();
  run(ioc, std::move(task));
}

}  // namespace

// One job per repetition, 50 repetitions: this is what lets the library report a median, as
// iterations within one repetition are only averaged. Real time is used because a print mostly
// waits, and CPU time would leave that out.
BENCHMARK(BM_PrintTCP)->Iterations(1)->Repetitions(50)->ReportAggregatesOnly(true)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrintCUPS)->Iterations(1)->Repetitions(50)->ReportAggregatesOnly(true)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HealthFromMemory)->Unit(benchmark::kNanosecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tools::PrinterSink s;
  sink = &s;
  fs::path dir = fs::temp_directory_path() / fmt::format("bench-printer-{}", ::getpid());
  auto cups = tools::PrivateCups::Start(dir / "cups");
  if (!cups) {
    fmt::print(stderr, "{}\n", cups.error().Text());
    return 1;
  }
  if (auto r = (*cups)->AddRawQueue("Label", fmt::format("socket://127.0.0.1:{}", s.Port())); !r) {
    fmt::print(stderr, "{}\n", r.error().Text());
    return 1;
  }
  ::setenv("CUPS_SERVER", (*cups)->Server().c_str(), 1);
  // Created only after CUPS_SERVER is set, so that it is the private scheduler that gets used and
  // not the system's.
  spooler = platform::SystemSpooler();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The scheduler is let go before its folder is deleted.
  cups->reset();
  fs::remove_all(dir);
  return 0;
}
