// printer-sink: a raw label printer on a TCP port, for trying the program
// without a printer. Each job is written to a file in the output folder.
//
//   printer-sink [--host 127.0.0.1] [--port 9100] [--dir jobs]
//                [--mode accept|refuse|stall|close|chatty|mixed] [--cups QUEUE]
//                [--tsc MODEL] [--zebra MODEL]
//                [--refuse-every N] [--stall-every M] [--stall-seconds S]
//
// mixed prints jobs but resets every N-th one after its first bytes and holds
// every M-th one unread for S seconds before resetting it (10, 50 and 12 by
// default: longer than a sender's 10 s deadline). On exit it prints how many
// jobs it spoiled.
// --tsc answers the model query "~!T" with MODEL and a line break, as TSC
// printers do; --zebra answers "~HI" as Zebra printers do (a 203 dpi head).
// --cups also starts a private CUPS scheduler with a raw queue QUEUE that
// prints to the sink, and tells which CUPS_SERVER reaches it.
#include <signal.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <fmt/format.h>

#include "printer-sink/private_cups.hpp"
#include "printer-sink/sink.hpp"

namespace fs = std::filesystem;
using zm::tools::PrinterSink;

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt{{"--host", "127.0.0.1"}, {"--port", "9100"}, {"--dir", "jobs"},
                                         {"--mode", "accept"},     {"--cups", ""},      {"--tsc", ""},
                                         {"--zebra", ""},         {"--refuse-every", "10"}, {"--stall-every", "50"},
                                         {"--stall-seconds", "12"}};
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!opt.contains(argv[i])) {
      std::fprintf(stderr, "неизвестный ключ %s\n", argv[i]);
      return 2;
    }
    opt[argv[i]] = argv[i + 1];
  }
  const std::map<std::string, PrinterSink::Mode> modes{{"accept", PrinterSink::Mode::Accept},
                                                       {"refuse", PrinterSink::Mode::Refuse},
                                                       {"stall", PrinterSink::Mode::Stall},
                                                       {"close", PrinterSink::Mode::CloseEarly},
                                                       {"chatty", PrinterSink::Mode::Chatty},
                                                       {"mixed", PrinterSink::Mode::Mixed}};
  if (!modes.contains(opt["--mode"])) {
    std::fprintf(stderr, "режим: accept, refuse, stall, close, chatty или mixed\n");
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  fs::path dir = opt["--dir"];
  fs::create_directories(dir);
  PrinterSink sink(std::stoi(opt["--port"]), opt["--host"]);
  if (!opt["--tsc"].empty()) sink.SetAnswer("~!T", opt["--tsc"] + "\r\n");
  if (!opt["--zebra"].empty()) sink.SetAnswer("~HI", "\x02" + opt["--zebra"] + ",V84.20.18Z,8,8192KB\x03\r\n");
  int count = 0;
  sink.OnJob([&](const std::string& job) {
    fs::path file = dir / fmt::format("job-{:04}.prn", ++count);
    // Whole or not at all: a reader polling the folder never sees a job half written.
    fs::path partial = dir / fmt::format(".partial-{:04}", count);
    std::ofstream(partial, std::ios::binary) << job;
    fs::rename(partial, file);
    fmt::print("задание {} байт → {}\n", job.size(), file.string());
    std::fflush(stdout);
  });
  if (opt["--mode"] == "mixed") {
    sink.SetMixed({.RefuseEvery = std::stoi(opt["--refuse-every"]),
                   .StallEvery = std::stoi(opt["--stall-every"]),
                   .StallFor = std::chrono::milliseconds(std::lround(std::stod(opt["--stall-seconds"]) * 1000))});
  } else {
    sink.SetMode(modes.at(opt["--mode"]));
  }
  fmt::print("принтер слушает {}:{}\n", opt["--host"], sink.Port());

  std::unique_ptr<zm::tools::PrivateCups> cups;
  if (!opt["--cups"].empty()) {
    auto started = zm::tools::PrivateCups::Start(fs::absolute(dir) / "cups");
    if (!started) {
      fmt::print(stderr, "{}\n", started.error().Text());
      return 1;
    }
    cups = std::move(*started);
    auto added = cups->AddRawQueue(opt["--cups"], fmt::format("socket://127.0.0.1:{}", sink.Port()));
    if (!added) {
      fmt::print(stderr, "{}\n", added.error().Text());
      return 1;
    }
    fmt::print("очередь {}: CUPS_SERVER={}\n", opt["--cups"], cups->Server());
  }
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  if (opt["--mode"] == "mixed") fmt::print("отказано {}, задержано {}\n", sink.Refused(), sink.Stalled());
  std::fflush(stdout);
  return 0;
}
