// cabinet-sim: the cabinet's server on this computer, for trying the program
// and for tests. Prints its address on the first line of its output.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "cabinet-sim/sim.hpp"

namespace {

// Runs the simulator as a command-line program until SIGINT or SIGTERM. Options are parsed first,
// then a certificate is read or made if asked for, the stop signals are blocked and the server is
// started. The optional device is added before the address is printed, so whoever waits for that
// line finds it ready.
const char* kUsage =
    "cabinet-sim [--host 127.0.0.1] [--port 0] [--tls --cert-out FILE] [--cert FILE --key FILE]\n"
    "            [--poll-seconds N] [--hello-poll-seconds N] [--device ID --secret S [--company N]]\n"
    "Controls: POST /sim/codes, /sim/links, /sim/devices, /sim/jobs, /sim/revoke, /sim/send, /sim/tickets,\n"
    "/sim/terminals/revoke, /sim/channels/drop, /sim/settings, /sim/faults; GET /sim/jobs, /sim/devices/{id},\n"
    "/sim/revocations.\n";

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int fail(const std::string& text) {
  fmt::print(stderr, "cabinet-sim: {}\n", text);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  zm::cabinetsim::Options opts;
  bool tls = false;
  std::string certOut, certFile, keyFile, device, secret;
  zm::cabinetsim::CodeRequest company;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves i onto the value so the loop does not take it for an option. A missing last value
    // gives "", which for --port becomes 0, any free port.
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--host") opts.Host = value();
    else if (a == "--port") opts.Port = std::atoi(value().c_str());
    else if (a == "--tls") tls = true;
    else if (a == "--cert-out") certOut = value();
    else if (a == "--cert") certFile = value();
    else if (a == "--key") keyFile = value();
    else if (a == "--poll-seconds") opts.PollSeconds = std::atoi(value().c_str());
    else if (a == "--hello-poll-seconds") opts.HelloPollSeconds = std::atoi(value().c_str());
    else if (a == "--device") device = value();
    else if (a == "--secret") secret = value();
    else if (a == "--company") company.CompanyID = std::atoll(value().c_str());
    else {
      fmt::print(stderr, "{}", kUsage);
      return 2;
    }
  }
  // Certificate files take precedence over --tls, and --cert-out has an effect only when a
  // certificate is made here.
  if (!certFile.empty() || !keyFile.empty()) {
    opts.CertPEM = readFile(certFile);
    opts.KeyPEM = readFile(keyFile);
  } else if (tls) {
    auto cert = zm::cabinetsim::MakeCertificate({"localhost", opts.Host});
    if (!cert) return fail(cert.error().Text());
    opts.CertPEM = cert->CertPEM;
    opts.KeyPEM = cert->KeyPEM;
    if (!certOut.empty()) std::ofstream(certOut, std::ios::binary) << cert->CertPEM;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // New threads inherit this mask. Without it a signal could reach a server thread and end the
  // process instead of waking sigwait.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before the threads start

  auto sim = zm::cabinetsim::Server::Start(opts);
  if (!sim) return fail(sim.error().Text());
  if (!device.empty()) (*sim)->AddDeviceWithSecret(device, secret.empty() ? device + "-secret" : secret, company);
  fmt::print("{}\n", (*sim)->BaseURL());
  // Output to a pipe is buffered, so without the flush a waiting parent would not see the address.
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
