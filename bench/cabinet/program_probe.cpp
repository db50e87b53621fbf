// A cabinet job's time through the built program: from the cabinet queueing
// it (and saying "jobs" on the channel) to its last byte at a network printer
// on loopback, one job after another. The program is the Linux one, or the
// Windows one in Wine when ZM_WINDOWS_PROGRAM names it (as in the tests).
//
//   bench_program_latency path/to/zenvir-mostin [jobs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cabinet-sim/sim.hpp"
#include "core/encoding.hpp"
#include "printer-sink/sink.hpp"
#include "support/program.hpp"

using namespace std::chrono_literals;
using namespace zm;
using Clock = std::chrono::steady_clock;

namespace {

// The simulator and the program's settings must both use this same id, as jobs are queued for it.
constexpr const char* kDevice = "0123456789abcdef0123456789abcdef";

// Takes a copy to sort, so the caller's order stays. The index is q * n cut to a whole number and
// capped at the last: with 100 values p50 is index 50 and p99 is index 99, the largest.
double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// Looks at the job every millisecond for up to 10 s. A job the simulator doesn't return counts as
// not done yet.
bool done(cabinetsim::Server& sim, int64_t id) {
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    auto job = sim.Job(id);
    if (job && job->Status == "done") return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s path/to/zenvir-mostin [jobs]\n", argv[0]);
    return 2;
  }
  const int jobs = argc > 2 ? std::stoi(argv[2]) : 100;
  auto started = cabinetsim::Server::Start({});
  if (!started) {
    std::fprintf(stderr, "cabinet simulator: %s\n", started.error().Text().c_str());
    return 1;
  }
  auto& sim = **started;
  // Both intervals are far longer than the 10 s each job is given, so a job that had to wait for a
  // regular poll would usually fail the run instead of blending into the figures.
  sim.SetPollSeconds(60);
  sim.SetHelloPollSeconds(60);
  const std::string secret = sim.AddDevice(kDevice);
  tools::PrinterSink sink;
  // The sink must exist first, because its port is part of the key. Jobs name the printer by this
  // same key.
  const std::string key = fmt::format("tcp:127.0.0.1:{}", sink.Port());
  json::Object network{{"key", key}, {"name", "Стенд"}, {"host", "127.0.0.1"}, {"port", sink.Port()}};
  testing::Program program(argv[1], json::Object{{"server", sim.BaseURL() + "/"},
                                                 {"deviceId", kDevice},
                                                 {"secretToken", secret},
                                                 {"companyName", "ООО «Ромашка»"},
                                                 {"pollSeconds", 60},
                                                 {"network", json::Array{network}}});
  // Measuring starts only after the program logs this text, so starting up and connecting stay out
  // of the first job's time. The text has to match the program's log line.
  if (!program.Proc().WaitForStderr("канал с сервером открыт", 20s)) {
    std::fprintf(stderr, "the channel did not open:\n%s", program.Proc().Stderr().c_str());
    return 1;
  }
  // Every job carries the same bytes, which works because the sink is asked for a number of jobs,
  // not for a particular payload.
  const std::string label = "SIZE 58 mm,30 mm\r\nCLS\r\nDMATRIX 10,10,200,200,\"0104600000000001215abcdef\"\r\nPRINT 1\r\n";
  std::vector<double> ms;
  for (int i = 0; i < jobs; ++i) {
    const auto t0 = Clock::now();
    const int64_t id = sim.QueueJob(kDevice, {.PrinterKey = key, .Name = "Этикетка", .Language = "tspl", .Copies = 1,
                                              .PayloadBase64 = Base64Encode(label)});
    // The count runs from the sink's start, so job i waits for i + 1 in total: the first waits for
    // 1, the hundredth for 100.
    if (!sink.WaitForJobs(static_cast<size_t>(i) + 1, 10s)) {
      std::fprintf(stderr, "job %d did not reach the printer:\n%s", i, program.Proc().Stderr().c_str());
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    // Checked after the time is recorded, so reporting back isn't measured, and the next job is
    // not queued while this one is still being finished.
    if (!done(sim, id)) {
      std::fprintf(stderr, "job %d was not reported done\n", i);
      return 1;
    }
  }
  std::printf("%d jobs, queue to last byte at the printer: p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", jobs,
              quantile(ms, 0.5), quantile(ms, 0.99), *std::max_element(ms.begin(), ms.end()));
  return 0;
}
