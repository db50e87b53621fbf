// One update check of the running program that downloads, verifies and
// installs a program file of N MiB (the program itself, padded with bytes it
// never reads): the time from the request to the answer, and the program's
// resident memory before and at its peak during the check (the peak is reset
// just before it, and read before the restart replaces the process).
//   bench_update program [MiB, default 20]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "update-server/server.hpp"

using namespace std::chrono;
using namespace zm;
namespace fs = std::filesystem;

namespace {

// The peak resident size of a process starts again from its present size.
bool resetPeak(int pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return out.good();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "bench_update program [MiB]\n");
    return 2;
  }
  size_t size = static_cast<size_t>(argc > 2 ? std::atoi(argv[2]) : 20) << 20;
  std::string original = testing::ReadAll(argv[1]);
  std::string newer = original;
  for (size_t i = newer.size(); i < size; ++i) newer.push_back(static_cast<char>((i * 2654435761u) >> 24));

  testing::TempDir bin;
  fs::path program = bin / "zenvir-mostin";
  testing::WriteAll(program, original);
  fs::permissions(program, fs::perms(0755));
  updatesim::Server server(testing::ReadAll(ZM_TEST_SIGNING_KEY));
  server.Set({.Version = "1.6.0", .File = newer});
  testing::Program app(program, json::Object{{"manifestUrl", server.ManifestURL()}});
  int pid = app.Proc().Pid();
  std::this_thread::sleep_for(1s);  // settled after the start

  long before = testing::StatusKB(pid, "VmRSS");
  bool reset = resetPeak(pid);
  auto t0 = steady_clock::now();
  auto reply = app.Page("POST", "/api/update");
  double ms = duration<double, std::milli>(steady_clock::now() - t0).count();
  long peak = testing::StatusKB(pid, "VmHWM");  // before the restart, 500 ms later
  bool replaced = testing::ReadAll(program) == newer;

  double fileKB = static_cast<double>(newer.size()) / 1024.0;
  std::printf("answer: %d %s\n", reply.status, reply.body.c_str());
  std::printf("program file: %.1f MiB, replaced: %s\n", fileKB / 1024.0, replaced ? "yes" : "NO");
  std::printf("check time: %.0f ms\n", ms);
  std::printf("resident before: %.1f MiB, peak during the check: %.1f MiB%s\n", before / 1024.0, peak / 1024.0,
              reset ? "" : " (peak since start: clear_refs refused)");
  std::printf("peak above the resting program: %.1f MiB = %.2f x the file\n", (peak - before) / 1024.0,
              (peak - before) / fileKB);
  std::printf("whole peak: %.2f x the file\n", peak / fileKB);
  return reply.status == 200 && replaced ? 0 : 1;
}
