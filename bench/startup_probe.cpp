// Starts the program in a fresh home several times and reports the time from
// start to the start line, and the idle program's resident memory and CPU.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"

namespace {

using namespace std::chrono;

long statusKB(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

double cpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> f; ++i) {
    if (i == 14) utime = std::stol(f);
    if (i == 15) stime = std::stol(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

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
  std::vector<double> startMs;
  for (int i = 0; i < runs; ++i) {
    char tmpl[] = "/tmp/zm-bench-XXXXXX";
    std::string home = mkdtemp(tmpl);
    auto env = zm::testing::IsolatedEnv(home);
    // Both a first start (config created) and later starts are measured.
    auto t0 = steady_clock::now();
    zm::testing::Process p(argv[1], {"-minimized"}, env);
    if (!p.WaitForStderr(" запущен (", seconds(10))) {
      std::fprintf(stderr, "no start line: %s\n", p.Stderr().c_str());
      return 1;
    }
    startMs.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    if (i + 1 == runs) {
      std::this_thread::sleep_for(seconds(2));
      double cpu0 = cpuSeconds(p.Pid());
      std::this_thread::sleep_for(seconds(idle));
      double cpu1 = cpuSeconds(p.Pid());
      std::printf("idle resident memory: %ld KiB (peak %ld KiB)\n", statusKB(p.Pid(), "VmRSS"),
                  statusKB(p.Pid(), "VmHWM"));
      std::printf("idle CPU: %.3f s over %d s (%.2f%%)\n", cpu1 - cpu0, idle, (cpu1 - cpu0) * 100.0 / idle);
    }
    p.Signal(15);
    p.Wait(seconds(5));
    std::filesystem::remove_all(home);
  }
  std::printf("start to start line: median %.1f ms, min %.1f ms, max %.1f ms over %d runs\n", median(startMs),
              *std::min_element(startMs.begin(), startMs.end()), *std::max_element(startMs.begin(), startMs.end()), runs);
  return 0;
}
