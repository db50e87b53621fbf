// A private session bus for one test, and the panel's side of the tray on
// it (tray_host.py).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace zm::testing {

class DBusSession {
 public:
  DBusSession();
  ~DBusSession();
  // "unix:path=…"; empty when the bus did not start.
  const std::string& Address() const { return address_; }

  // A running watcher: what it printed, line by line.
  class Watcher {
   public:
    explicit Watcher(std::unique_ptr<Process> p) : p_(std::move(p)) {}
    std::vector<std::string> Lines();
    // Waits until some line starts with prefix; the line, or "".
    std::string WaitFor(const std::string& prefix, std::chrono::milliseconds limit);
    Process& Proc() { return *p_; }

   private:
    std::unique_ptr<Process> p_;
  };
  // Owns the watcher's name once it prints "ready"; throws otherwise.
  std::unique_ptr<Watcher> StartWatcher() const;
  // The desktop's notification service, the same way.
  std::unique_ptr<Watcher> StartNotifications() const;

  // One run of tray_host.py with args; its standard output.
  std::string Host(std::vector<std::string> args) const;
  // The item's properties and menu.
  json::Value Item(const std::string& service) const;

 private:
  std::unique_ptr<Watcher> startHost(const std::string& command) const;

  TempDir dir_;
  std::unique_ptr<Process> daemon_;
  std::string address_;
};

}  // namespace zm::testing
