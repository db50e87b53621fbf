// The program running in a home of its own with a given configuration, and
// the two kinds of callers of its settings server: the page and the cabinet.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace zm::testing {

// The cabinet's page origin for the built-in service domain.
std::string CabinetOrigin();

// cfg with an update address where nothing answers (unless it names one), so
// the program's own update checks never leave this computer.
json::Object LocalOnly(json::Object cfg);

// Where the page file that the program handed to the browser (a "file://"
// address) sends it on; "" when there is no such file.
std::string PageFileTarget(const std::string& opened);

class Program {
 public:
  // Starts binary minimized with cfg (plus "uiPort" when cfg has none) and
  // waits for the settings page line; throws with the program's output when
  // it does not come. prepare may put files into the settings folder first;
  // env adds to the isolated environment; launcher, when given, is the command
  // the program runs under (for example one that enters a network namespace);
  // stdio, when standard error is not the test's to read, makes it wait for
  // the line in the log file instead.
  Program(const std::filesystem::path& binary, json::Object cfg,
          const std::function<void(const std::filesystem::path& settings)>& prepare = {},
          const std::map<std::string, std::string>& env = {}, const std::vector<std::string>& launcher = {},
          const Stdio& stdio = {});
  // Asks the program to quit and waits a bounded time.
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  int Port() const { return port_; }
  const std::string& Token() const { return token_; }
  Process& Proc() { return *process_; }
  const TempDir& Home() const { return home_; }
  std::filesystem::path Settings() const { return home_ / "config" / "Zenvir Mostin"; }
  std::string Log() const { return ReadAll(Settings() / "zenvir-mostin.log"); }
  // The configuration file as the program last saved it.
  json::Value Config() const;
  // Stops the program; its exit status (128 + signal when killed).
  int Quit();

  // A call from the settings page: right Host, the token cookie.
  HttpReply Page(std::string method, std::string target, std::string body = "") const;
  // A call from the cabinet's page: right Host, the cabinet's Origin.
  HttpReply Cabinet(std::string method, std::string target, std::string body = "") const;

 private:
  bool waitForLog(const std::string& text, std::chrono::milliseconds timeout) const;

  TempDir home_;
  int port_ = 0;
  std::string token_;
  std::unique_ptr<Process> process_;
  std::optional<int> status_;
};

}  // namespace zm::testing
