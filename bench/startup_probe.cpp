// Starts the program in a fresh home several times and reports the time from
// start to the start line, and the idle program's resident memory and CPU.
// With DBUS_SESSION_BUS_ADDRESS set (a bus with a tray host on it), the
// program gets that bus and the time to its icon is reported too.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"

namespace {

using namespace std::chrono;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s path/to/zenvir-mostin [runs] [idle-seconds]\n", argv[0]);
    return 2;
  }
  int runs = argc > 2 ? std::stoi(argv[2]) : 20;
  int idle = argc > 3 ? std::stoi(argv[3]) : 10;
  std::vector<double> startMs, iconMs;
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  for (int i = 0; i < runs; ++i) {
    char tmpl[] = "/tmp/zm-bench-XXXXXX";
    std::string home = mkdtemp(tmpl);
    auto env = zm::testing::IsolatedEnv(home);
    if (bus) env["DBUS_SESSION_BUS_ADDRESS"] = bus;
    // Both a first start (config created) and later starts are measured.
    auto t0 = steady_clock::now();
    zm::testing::Process p(argv[1], {"-minimized"}, env);
    if (!p.WaitForStderr(" запущен (", seconds(10))) {
      std::fprintf(stderr, "no start line: %s\n", p.Stderr().c_str());
      return 1;
    }
    startMs.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    if (bus) {
      if (!p.WaitForStderr("трей: значок показан", seconds(10))) {
        std::fprintf(stderr, "no icon: %s\n", p.Stderr().c_str());
        return 1;
      }
      iconMs.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    }
    if (i + 1 == runs) {
      std::this_thread::sleep_for(seconds(2));
      double cpu0 = zm::testing::CpuSeconds(p.Pid());
      std::this_thread::sleep_for(seconds(idle));
      double cpu1 = zm::testing::CpuSeconds(p.Pid());
      std::printf("idle resident memory: %ld KiB (peak %ld KiB)\n", zm::testing::StatusKB(p.Pid(), "VmRSS"),
                  zm::testing::StatusKB(p.Pid(), "VmHWM"));
      std::printf("idle CPU: %.3f s over %d s (%.2f%%)\n", cpu1 - cpu0, idle, (cpu1 - cpu0) * 100.0 / idle);
    }
    p.Signal(15);
    p.Wait(seconds(5));
    std::filesystem::remove_all(home);
  }
  std::printf("start to start line: median %.1f ms, min %.1f ms, max %.1f ms over %d runs\n", median(startMs),
              *std::min_element(startMs.begin(), startMs.end()), *std::max_element(startMs.begin(), startMs.end()), runs);
  if (bus)
    std::printf("start to icon shown: median %.1f ms, min %.1f ms, max %.1f ms\n", median(iconMs),
                *std::min_element(iconMs.begin(), iconMs.end()), *std::max_element(iconMs.begin(), iconMs.end()));
  return 0;
}
