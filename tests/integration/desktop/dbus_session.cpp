/*
 * Runs a private dbus-daemon on a socket in a temporary directory and drives the tray host script
 * against it. The script runs either as a long-lived process whose output is polled, or once per
 * command with its output returned. The bus address is stored only after the daemon has printed a
 * line, and each script run gets it through its environment, so callers check Address() before
 * anything else.
 */
#include "dbus_session.hpp"

#include <signal.h>

#include <sstream>
#include <stdexcept>
#include <thread>

namespace zm::testing {

using namespace std::chrono_literals;

DBusSession::DBusSession() {
  const std::string address = "unix:path=" + (dir_ / "bus").string();
  daemon_ = std::make_unique<Process>(
      "/usr/bin/dbus-daemon",
      std::vector<std::string>{"--session", "--nofork", "--nopidfile", "--address=" + address, "--print-address=1"},
      std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}});
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Running out of time is not an exception: the loop ends and address_ stays empty.
  while (std::chrono::steady_clock::now() < deadline) {
    if (daemon_->Stdout().find('\n') != std::string::npos) {
      address_ = address;
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
}

// This body runs before the members are destroyed, so the daemon is stopped while the directory
// holding its socket still exists.
DBusSession::~DBusSession() {
  daemon_->Signal(SIGTERM);
  daemon_->Wait(5s);
}

std::unique_ptr<DBusSession::Watcher> DBusSession::StartWatcher() const { return startHost("watch"); }

std::unique_ptr<DBusSession::Watcher> DBusSession::StartNotifications() const { return startHost("notifications"); }

std::unique_ptr<DBusSession::Watcher> DBusSession::startHost(const std::string& command) const {
  auto w = std::make_unique<Watcher>(std::make_unique<Process>(
      "/usr/bin/python3", std::vector<std::string>{TRAY_HOST, command},
      std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", address_}, {"PATH", "/usr/bin:/bin"}}));
  // Without this wait a caller could start the program before the host is ready on the bus.
  if (w->WaitFor("ready", 10s).empty())
    throw std::runtime_error("the tray host did not start: " + w->Proc().Stderr());
  return w;
}

std::vector<std::string> DBusSession::Watcher::Lines() {
  std::vector<std::string> lines;
  std::istringstream in(p_->Stdout());
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The whole output is read again on each pass, so a line printed before the call counts too, and
// the earliest match wins. The check comes before the time test, so even a zero limit looks once.
std::string DBusSession::Watcher::WaitFor(const std::string& prefix, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    for (const auto& l : Lines())
      if (l.starts_with(prefix)) return l;
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return "";
}

std::string DBusSession::Host(std::vector<std::string> args) const {
  // Python takes its first argument as the script to run, so the path goes in front of the
  // command.
  args.insert(args.begin(), TRAY_HOST);
  Process p("/usr/bin/python3", std::move(args),
            {{"DBUS_SESSION_BUS_ADDRESS", address_}, {"PATH", "/usr/bin:/bin"}});
  if (p.Wait(20s) != 0) throw std::runtime_error("tray host failed: " + p.Stderr());
  return p.Stdout();
}

json::Value DBusSession::Item(const std::string& service) const {
  auto v = json::Parse(Host({"item", service}));
  if (!v) throw std::runtime_error("tray host printed no JSON");
  return *v;
}

}  // namespace zm::testing
