/*
 * Builds a LAN out of Linux network namespaces by running ip commands. The constructor makes a hub
 * namespace with the bridge br0; AddHost makes a namespace for a host and plugs its eth0 into that
 * bridge, while Connect links two namespaces directly. Names carry the test's process id, so
 * parallel runs stay apart and a later run can recognise leftovers. AddNamespace records what it
 * makes, and the destructor deletes it in reverse order. InNamespace moves the calling thread into
 * a namespace and back.
 */
#include "support/lan.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace zm::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kNetnsDir = "/var/run/netns";

std::string tool(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"})
    if (fs::exists(fs::path(dir) / name)) return (fs::path(dir) / name).string();
  return "";
}

// Exit status and output of a tool run to the end.
std::pair<int, std::string> run(const std::string& program, const std::vector<std::string>& args) {
  Process p(program, args, {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}});
  // A tool still running after 30 s gives status -1, and the Process destructor kills it on
  // return.
  auto status = p.Wait(30s);
  return {status.value_or(-1), p.Stdout() + p.Stderr()};
}

// Namespaces a crashed test run left behind: their owner is gone.
void removeOrphans() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(kNetnsDir, ec)) {
    std::string name = e.path().filename().string();
    if (!name.starts_with("zmlan")) continue;
    size_t dash = name.find('-');
    // In "zmlan4321-1-hub" the id starts at 5 and the dash is at 9, so substr(5, 4) is "4321". A
    // name without digits there gives 0 and is left alone.
    int pid = std::atoi(name.substr(5, dash - 5).c_str());
    // Signal 0 only asks whether the process exists. ESRCH alone means it is gone; EPERM would
    // mean it lives under another user.
    if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) run(tool("ip"), {"netns", "del", name});
  }
}

}  // namespace

std::string Lan::Unavailable() {
  if (::geteuid() != 0) return "network namespaces need root";
  if (tool("ip").empty()) return "the ip tool (iproute2) is not installed";
  std::string probe = "zmlan" + std::to_string(::getpid()) + "-probe";
  auto [status, out] = run(tool("ip"), {"netns", "add", probe});
  if (status != 0) return "cannot make a network namespace: " + out;
  auto [vs, vout] = run(tool("ip"), {"-n", probe, "link", "add", "name", "zmprobe0", "type", "veth", "peer", "name", "zmprobe1"});
  // Deleted before vs is looked at, so the probe goes away whether or not the link could be made.
  run(tool("ip"), {"netns", "del", probe});
  if (vs != 0) return "cannot make a veth link: " + vout;
  return "";
}

void Lan::Ip(const std::vector<std::string>& args) {
  auto [status, out] = run(tool("ip"), args);
  if (status != 0) {
    std::string cmd = "ip";
    for (const auto& a : args) cmd += " " + a;
    throw std::runtime_error(cmd + ": " + out);
  }
}

void Lan::Nft(const std::string& ns, const std::string& rules) {
  TempDir dir;
  WriteAll(dir / "rules.nft", rules);
  auto [status, out] = run(tool("ip"), {"netns", "exec", ns, tool("nft"), "-f", (dir / "rules.nft").string()});
  if (status != 0) throw std::runtime_error("nft in " + ns + ": " + out);
}

std::vector<std::string> Lan::Launcher(const std::string& ns) { return {tool("ip"), "netns", "exec", ns}; }

Lan::Lan(std::string subnet) : prefix_("zmlan" + std::to_string(::getpid()) + "-"), subnet_(std::move(subnet)) {
  static int lans = 0;
  // The counter lets one process hold several Lans: the second one's names start with
  // "zmlan4321-2-" for process 4321.
  prefix_ += std::to_string(++lans) + "-";
  removeOrphans();
  hub_ = AddNamespace("hub");
  Ip({"-n", hub_, "link", "add", "name", "br0", "type", "bridge"});
  Ip({"-n", hub_, "link", "set", "br0", "up"});
}

Lan::~Lan() {
  // Links go with their namespaces.
  for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) run(tool("ip"), {"netns", "del", *it});
}

std::string Lan::AddNamespace(const std::string& role) {
  std::string ns = prefix_ + role;
  Ip({"netns", "add", ns});
  // Recorded before the next command can throw, so the destructor still finds it. A role used
  // twice in one Lan fails at "netns add" and throws.
  namespaces_.push_back(ns);
  Ip({"-n", ns, "link", "set", "lo", "up"});
  return ns;
}

std::string Lan::AddHost(int host, const std::string& mac) {
  std::string ns = AddNamespace(std::to_string(host));
  std::string port = "p" + std::to_string(++next_);
  // The peer is born inside the host's namespace, so each host can have an eth0. The hub's ends
  // share one namespace and need the distinct names p1, p2 and so on.
  Ip({"-n", hub_, "link", "add", "name", port, "type", "veth", "peer", "name", "eth0", "netns", ns});
  Ip({"-n", hub_, "link", "set", port, "master", "br0", "up"});
  // Done while eth0 is still down, so no packet leaves with the kernel's own address.
  if (!mac.empty()) Ip({"-n", ns, "link", "set", "eth0", "address", mac});
  Ip({"-n", ns, "addr", "add", Address(host) + "/24", "dev", "eth0"});
  Ip({"-n", ns, "link", "set", "eth0", "up"});
  return ns;
}

void Lan::Connect(const std::string& a, const std::string& ifA, const std::string& cidrA, const std::string& b,
                  const std::string& ifB, const std::string& cidrB, const std::string& macB) {
  Ip({"-n", a, "link", "add", "name", ifA, "type", "veth", "peer", "name", ifB, "netns", b});
  if (!macB.empty()) Ip({"-n", b, "link", "set", ifB, "address", macB});
  Ip({"-n", a, "addr", "add", cidrA, "dev", ifA});
  Ip({"-n", b, "addr", "add", cidrB, "dev", ifB});
  Ip({"-n", a, "link", "set", ifA, "up"});
  Ip({"-n", b, "link", "set", ifB, "up"});
}

InNamespace::InNamespace(const std::string& ns) {
  // thread-self and not self, because setns moves just the calling thread and /proc/self shows the
  // main thread's namespace. The descriptor stays open as the way back.
  own_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int target = ::open((fs::path(kNetnsDir) / ns).c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = own_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
  if (target >= 0) ::close(target);
  if (!ok) {
    // The destructor does not run for an object whose constructor throws, so own_ has to be closed
    // here.
    if (own_ >= 0) ::close(own_);
    throw std::runtime_error("cannot enter network namespace " + ns);
  }
}

// Must run on the thread that built the object, since setns acts on its caller.
InNamespace::~InNamespace() {
  if (own_ < 0) return;
  (void)::setns(own_, CLONE_NEWNET);
  ::close(own_);
}

}  // namespace zm::testing
