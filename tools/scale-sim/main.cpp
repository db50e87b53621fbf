// scale-sim: a simulated scale for trying the program and for tests.
//   scale-sim --protocol cas-cl [--tcp 127.0.0.1:20304] [--pty] [--baud 9600] [--weight 1250] [--stream MS]
// prints "tcp HOST:PORT" and "pty PATH", then reads commands from standard
// input: weight G, stable 0|1, tare G, overload 0|1,
// fault none|silence|noise|split|checksum|refuse|unit|drop, drop, quit.
// Without input (for example started in the background) it serves until
// interrupted. With --stream (pos2 only) TCP connections get a weight frame
// every MS milliseconds unasked, back to back when MS is 0.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "scale-sim/server.hpp"
#include "scale-sim/sim.hpp"

using namespace zm::scalesim;

namespace {

int usage() {
  std::cerr << "usage: scale-sim --protocol NAME [--tcp HOST:PORT] [--pty] [--baud N] [--weight G] [--stream MS]\nprotocols:";
  for (const auto& p : Scale::Protocols()) std::cerr << ' ' << p;
  std::cerr << '\n';
  return 2;
}

bool command(Scale& scale, Server& server, const std::string& line) {
  std::istringstream in(line);
  std::string verb, arg;
  in >> verb >> arg;
  if (verb == "quit") return false;
  if (verb == "drop") {
    server.DropConnections();
    return true;
  }
  scale.Update([&](State& s) {
    if (verb == "weight") s.weight = std::stoll(arg);
    else if (verb == "tare") s.tare = std::stoll(arg);
    else if (verb == "stable") s.stable = arg == "1";
    else if (verb == "overload") s.overload = arg == "1";
    else if (verb == "fault" && ParseFault(arg, s.fault)) {
    } else std::cerr << "unknown command: " << line << '\n';
  });
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string protocol, tcp;
  bool pty = false;
  int baud = 0;
  long long weight = 0;
  int stream = -1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--protocol") protocol = next();
    else if (a == "--tcp") tcp = next();
    else if (a == "--pty") pty = true;
    else if (a == "--baud") baud = std::stoi(next());
    else if (a == "--weight") weight = std::stoll(next());
    else if (a == "--stream") stream = std::stoi(next());
    else return usage();
  }
  std::shared_ptr<Scale> scale = Scale::Make(protocol);
  if (!scale || (tcp.empty() && !pty)) return usage();
  scale->Update([&](State& s) { s.weight = weight; });

  Server server(scale);
  if (stream >= 0) server.Stream(std::chrono::milliseconds(stream));
  try {
    if (!tcp.empty()) {
      size_t colon = tcp.rfind(':');
      std::string host = colon == std::string::npos ? "127.0.0.1" : tcp.substr(0, colon);
      int port = std::stoi(colon == std::string::npos ? tcp : tcp.substr(colon + 1));
      std::printf("tcp %s:%d\n", host.c_str(), server.ListenTCP(host, port));
    }
    if (pty) std::printf("pty %s\n", server.OpenPTY(baud).c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "scale-sim: %s\n", e.what());
    return 1;
  }
  std::fflush(stdout);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  server.Start();
  // Commands are read beside the wait, so an interrupt always ends the run.
  std::thread([&] {
    for (std::string line; std::getline(std::cin, line);)
      if (!command(*scale, server, line)) {
        ::kill(::getpid(), SIGTERM);
        return;
      }
  }).detach();
  int sig = 0;
  sigwait(&stop, &sig);
  server.Stop();
  std::exit(0);
}
