// printer-sink: a raw label printer on a TCP port, for trying the program
// without a printer. Each job is written to a file in the output folder.
//
//   printer-sink [--port 9100] [--dir jobs] [--mode accept|refuse|stall|close|chatty]
//                [--cups QUEUE]
//
// --cups also starts a private CUPS scheduler with a raw queue QUEUE that
// prints to the sink, and tells which CUPS_SERVER reaches it.
#include <signal.h>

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
  std::map<std::string, std::string> opt{{"--port", "9100"}, {"--dir", "jobs"}, {"--mode", "accept"}, {"--cups", ""}};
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
                                                       {"chatty", PrinterSink::Mode::Chatty}};
  if (!modes.contains(opt["--mode"])) {
    std::fprintf(stderr, "режим: accept, refuse, stall, close или chatty\n");
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  fs::path dir = opt["--dir"];
  fs::create_directories(dir);
  PrinterSink sink(std::stoi(opt["--port"]));
  int count = 0;
  sink.OnJob([&](const std::string& job) {
    fs::path file = dir / fmt::format("job-{:04}.prn", ++count);
    std::ofstream(file, std::ios::binary) << job;
    fmt::print("задание {} байт → {}\n", job.size(), file.string());
    std::fflush(stdout);
  });
  sink.SetMode(modes.at(opt["--mode"]));
  fmt::print("принтер слушает 127.0.0.1:{}\n", sink.Port());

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
  return 0;
}
