// terminal-sim: a handheld terminal on the command line. Fetches a ticket
// from the cabinet simulator (or takes one), enters the station with the
// certificate pinned, watches and claims scales and prints; every message
// from the station is printed as one line.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "terminal-sim/terminal.hpp"

namespace {

using namespace zm;
using namespace std::chrono_literals;

const char* kUsage =
    "terminal-sim --station HOST:PORT --fingerprint HEX\n"
    "             (--ticket T | --pass P | --cabinet http://HOST:PORT --device ID) [--terminal ID] [--name NAME]\n"
    "             [--bind ADDR] [--origin ORIGIN] [--no-protocol] [--watch KEY]... [--claim KEY [--take]]\n"
    "             [--print PRINTERKEY (--file FILE | --bytes N) [--count N] [--every MS]] [--seconds S]\n";

// The port in opts starts at 0 and only --station changes it, which is how parse notices that the
// option is missing. In seconds, 0 means no time limit; in bytes, it means no padding.
struct Args {
  terminalsim::Options opts;
  std::string ticket, pass, cabinet, device, terminal = "tsd-sim", name;
  std::vector<std::string> watch;
  std::string claim, printer, file;
  bool take = false;
  size_t bytes = 0;
  int count = 1, everyMs = 1000;
  double seconds = 0;
};

int usage() {
  fmt::print(stderr, "{}", kUsage);
  return 2;
}

bool parse(int argc, char** argv, Args& a) {
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    // Takes the next argument as the option's value and moves i past it, so the loop does not read
    // it as an option. An option at the end of the line gets an empty string.
    auto v = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (k == "--station") {
      std::string s = v();
      size_t colon = s.rfind(':');
      if (colon == std::string::npos) return false;
      a.opts.Host = s.substr(0, colon);
      a.opts.Port = std::atoi(s.c_str() + colon + 1);
    } else if (k == "--fingerprint") a.opts.Fingerprint = v();
    else if (k == "--ticket") a.ticket = v();
    else if (k == "--pass") a.pass = v();
    else if (k == "--cabinet") a.cabinet = v();
    else if (k == "--device") a.device = v();
    else if (k == "--terminal") a.terminal = v();
    else if (k == "--name") a.name = v();
    else if (k == "--bind") a.opts.Bind = v();
    else if (k == "--origin") a.opts.Origin = v();
    else if (k == "--no-protocol") a.opts.Protocol = "";
    else if (k == "--watch") a.watch.push_back(v());
    else if (k == "--claim") a.claim = v();
    else if (k == "--take") a.take = true;
    else if (k == "--print") a.printer = v();
    else if (k == "--file") a.file = v();
    else if (k == "--bytes") a.bytes = std::strtoull(v().c_str(), nullptr, 10);
    else if (k == "--count") a.count = std::atoi(v().c_str());
    else if (k == "--every") a.everyMs = std::atoi(v().c_str());
    else if (k == "--seconds") a.seconds = std::atof(v().c_str());
    else return false;
  }
  return a.opts.Port > 0;
}

void line(const std::string& s) {
  fmt::print("{}\n", s);
  // Flushed line by line so that a reader on a pipe sees each message as it comes.
  std::fflush(stdout);
}

std::string label(const Args& a) {
  if (!a.file.empty()) {
    std::ifstream in(a.file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string body = "SIZE 58 mm, 40 mm\r\nCLS\r\nTEXT 20,20,\"3\",0,1,1,\"terminal-sim\"\r\nPRINT 1\r\n";
  // Spaces go in front to reach exactly the size asked for: the built-in label is 70 bytes, so
  // 1000 adds 930 spaces, and 70 or less leaves it unchanged.
  if (a.bytes > body.size()) body.insert(0, std::string(a.bytes - body.size(), ' '));
  return body;
}

// Prints what the station says; false once it closed.
bool show(const Result<terminalsim::Incoming>& in) {
  // Read fails only when its time runs out, so a failure means that nothing has come yet and the
  // loop goes on.
  if (!in) return true;
  if (in->Closed) {
    line(fmt::format("закрыто {} {}", in->CloseCode, in->CloseReason));
    return false;
  }
  line(in->Text);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  if (!parse(argc, argv, a)) return usage();
  if (a.ticket.empty() && a.pass.empty()) {
    if (a.cabinet.empty() || a.device.empty()) return usage();
    auto t = terminalsim::FetchTicket(a.cabinet, a.device, a.terminal);
    if (!t) {
      fmt::print(stderr, "terminal-sim: {}\n", t.error());
      return 1;
    }
    a.ticket = *t;
  }
  auto conn = terminalsim::Terminal::Connect(a.opts);
  if (!conn) {
    // A refused upgrade exits with 3, apart from the 1 of a connection that failed in another way.
    if (const auto* r = conn.error().As<terminalsim::Refused>()) {
      line(fmt::format("отказ {} {}", r->Status, r->Body.substr(0, r->Body.find('\n'))));
      return 3;
    }
    fmt::print(stderr, "terminal-sim: {}\n", conn.error());
    return 1;
  }
  auto& t = **conn;
  auto hello = terminalsim::Hello(t, a.ticket, a.pass, a.name);
  // Hello returns whatever message came first, so the type is checked here. A close or another
  // message is printed by show; only a timeout or a failed send has an error to print.
  if (!hello || hello->Closed || hello->Type() != "hello") {
    if (hello) show(hello);
    else fmt::print(stderr, "terminal-sim: {}\n", hello.error());
    return 4;
  }
  line(hello->Text);
  for (const auto& key : a.watch) (void)t.Send(json::Object{{"type", "scales.watch"}, {"key", key}, {"on", true}});
  if (!a.claim.empty()) (void)t.Send(json::Object{{"type", "scales.claim"}, {"key", a.claim}, {"take", a.take}});

  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int64_t>(a.seconds * 1000));
  int sent = 0, answered = 0;
  auto nextPrint = std::chrono::steady_clock::now();
  std::string payload = a.printer.empty() ? "" : label(a);
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (!a.printer.empty() && sent < a.count && now >= nextPrint) {
      std::string id = fmt::format("job-{}", ++sent);
      (void)t.Send(json::Object{{"type", "print.begin"}, {"id", id}, {"printerKey", a.printer}, {"size", payload.size()}});
      (void)t.SendBinary(payload);
      // Counted from the planned time, not from now, so delays do not add up: at 1000 ms the jobs
      // are due at 0, 1000 and 2000. Overdue jobs go out one per pass until the plan is met.
      nextPrint += std::chrono::milliseconds(a.everyMs);
    }
    bool printing = !a.printer.empty() && answered < a.count;
    // With --seconds the run lasts until the deadline, whether or not all jobs were answered.
    // Without it the run ends once as many answers as jobs have come.
    if (a.seconds > 0 ? now >= deadline : !printing) break;
    // The short wait lets the loop return to the print schedule and the deadline about every 50 ms
    // when the station is quiet.
    auto in = t.Read(50ms);
    if (!show(in)) return 5;
    if (in && (in->Type() == "print.done" || in->Type() == "print.failed")) ++answered;
  }
  t.Close();
  return 0;
}
