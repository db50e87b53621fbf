// update-server: the update server on this computer, for trying the program's
// self-update and its refusals. Prints the manifest address first; point the
// program at it with "manifestUrl" in config.json.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "update-server/server.hpp"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int usage() {
  fmt::print(stderr,
             "update-server --file PROGRAM --key PRIVATE.pem [--version 1.6.0] [--fault NAME] [--delay MS]\n"
             "Faults:\n");
  for (const auto& f : zm::updatesim::Faults()) fmt::print(stderr, "  {:<18} {}\n", f.Name, f.About);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  zm::updatesim::Offer offer;
  std::string file, key;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--file") file = value();
    else if (a == "--key") key = value();
    else if (a == "--version") offer.Version = value();
    else if (a == "--fault") offer.Fault = value();
    else if (a == "--delay") offer.DownloadDelay = std::chrono::milliseconds(std::atoi(value().c_str()));
    else return usage();
  }
  if (file.empty() || key.empty()) return usage();
  offer.File = readFile(file);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before the server's thread starts

  zm::updatesim::Server server(readFile(key));
  if (!server.Set(offer)) return usage();
  fmt::print("{}\n", server.ManifestURL());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
