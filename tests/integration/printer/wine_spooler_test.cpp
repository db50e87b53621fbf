// The Windows build's spooler in Wine: Wine's winspool lists the queues of a
// CUPS scheduler of the test's own and hands RAW documents to it, so a job
// printed through the Windows queue arrives at the printer sink. Runs the
// Windows helper spool-print.exe when the Windows build is there.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "printer-sink/private_cups.hpp"
#include "printer-sink/sink.hpp"
#include "support/label_bytes.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace zm::printer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tools::PrinterSink;

std::string env(const char* name, std::string fallback = {}) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// The Wine prefix the Windows tests use: the one given, or the setup script's.
fs::path winePrefix() {
  if (auto given = env("ZM_WINEPREFIX"); !given.empty()) return given;
  testing::Process p(fs::path(ZM_SOURCE_DIR) / "scripts/setup-windows.sh", {"--print-wineprefix"},
                     {{"PATH", "/usr/bin:/bin"}, {"HOME", env("HOME")}});
  if (p.Wait(10s) != 0) return {};
  std::string out = p.Stdout();
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}


std::vector<std::vector<std::string>> lines(const std::string& text) {
  std::vector<std::vector<std::string>> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::istringstream l(line);
    for (std::string f; std::getline(l, f, '\t');) fields.push_back(f);
    out.push_back(std::move(fields));
  }
  return out;
}

TEST(WineSpooler, QueuesOfCupsAndARawJobAtTheSink) {
  const fs::path exe = fs::path(env("ZM_WINDOWS_BUILD", ZM_SOURCE_DIR "/build-windows")) / "tests/spool-print.exe";
  const fs::path prefix = winePrefix();
  if (!fs::exists(exe) || !fs::exists(prefix / "system.reg")) {
    // A run that names its Windows build expects this test to run.
    ASSERT_TRUE(env("ZM_WINDOWS_BUILD").empty()) << exe << " or the Wine prefix " << prefix << " is missing";
    GTEST_SKIP() << "no Windows build or Wine prefix (scripts/setup-windows.sh, scripts/build-windows.sh)";
  }

  zm::testing::TempDir dir;
  PrinterSink sink;
  auto cups = tools::PrivateCups::Start(dir / "cups");
  ASSERT_TRUE(cups) << cups.error().Text();
  // CUPS names allow no blanks or quotes; the Windows queues on its port do.
  const std::string cupsQueue = "Этикетки_Склад";
  ASSERT_TRUE((*cups)->AddRawQueue(cupsQueue, fmt::format("socket://127.0.0.1:{}", sink.Port())));
  std::string longName;
  for (int i = 0; i < 31; ++i) longName += "Ярлык ";
  longName += "склад 12345678";  // 200 characters
  const std::vector<std::string> good = {" Этикетки Склад \"№2\" ", longName};
  const std::string bad = "Этикетки\\цех";

  const std::string data = zm::testing::LabelBytes(14 * 1024);
  const fs::path job = dir / "ярлык.bin";
  std::ofstream(job, std::ios::binary) << data;
  std::string winJob = "Z:" + job.string();
  std::replace(winJob.begin(), winJob.end(), '/', '\\');

  std::vector<std::string> args{exe.string(), cupsQueue, winJob, good[0], good[1], "--", bad};
  testing::Process wine("/usr/lib/wine/wine64", args,
                        {{"WINEPREFIX", prefix.string()},
                         {"WINEDEBUG", "-all"},
                         {"WINEDLLOVERRIDES", "winemenubuilder.exe=d"},
                         {"CUPS_SERVER", (*cups)->Server()},
                         {"HOME", env("HOME")},
                         {"PATH", "/usr/bin:/bin"},
                         {"LANG", "C.UTF-8"}});
  // The time from the helper's word that it prints until the bytes are at
  // the sink: the spooler's share of a label's way.
  auto printing = std::chrono::steady_clock::now();
  for (auto deadline = printing + 60s; std::chrono::steady_clock::now() < deadline;) {
    if (wine.Stdout().find("printing\t") != std::string::npos) break;
    std::this_thread::sleep_for(5ms);
  }
  printing = std::chrono::steady_clock::now();
  ASSERT_TRUE(sink.WaitForJobs(1, 30s)) << wine.Stdout() << wine.Stderr();
  const auto atSink = std::chrono::steady_clock::now() - printing;
  ASSERT_EQ(wine.Wait(60s), 0) << wine.Stdout() << wine.Stderr();
  std::printf("14 KB RAW job through Wine's spooler to the sink: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(atSink).count()));

  std::map<std::string, std::vector<std::string>> queues, results;
  for (auto& l : lines(wine.Stdout())) {
    if (l.size() == 5 && l[0] == "queue") queues[l[2]] = l;
    if (l.size() == 3 && (l[0] == "printed" || l[0] == "failed")) results[l[1]] = l;
  }
  ASSERT_TRUE(queues.contains(cupsQueue)) << wine.Stdout();
  EXPECT_EQ(queues[cupsQueue][1], "spooler:" + cupsQueue);
  EXPECT_EQ(queues[cupsQueue][4], "CUPS:" + cupsQueue);
  for (const auto& name : good) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(queues.contains(name)) << wine.Stdout();
    EXPECT_EQ(queues[name][4], "CUPS:" + cupsQueue);
    EXPECT_EQ(results[name][0], "printed") << wine.Stdout();
  }
  EXPECT_EQ(queues[good[0]][1], "spooler:Этикетки Склад \"№2\"");
  std::printf("Print of that job returned after %s ms (open, RAW document, watch)\n", results[good[0]][2].c_str());
  EXPECT_EQ(results[bad], (std::vector<std::string>{"failed", bad,
                                                    "принтер «Этикетки\\цех» не открывается: в Windows нет очереди "
                                                    "печати с таким именем [ERROR_INVALID_PRINTER_NAME]"}));

  ASSERT_TRUE(sink.WaitForJobs(good.size(), 30s)) << (*cups)->ErrorLog();
  for (const auto& got : sink.Jobs()) EXPECT_TRUE(got == data) << "a job of " << got.size() << " bytes arrived";
}

}  // namespace
}  // namespace zm::printer
