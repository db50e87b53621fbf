// The program running in a home of its own with a given configuration, and
// the two kinds of callers of its settings server: the page and the cabinet.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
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

// The program the tests drive is the Linux build each test names, or the
// Windows build in Wine when the test's environment says so:
// ZM_WINDOWS_PROGRAM (the .exe), ZM_WINDOWS_CLOSER (close-window.exe),
// WINEPREFIX (a prefix whose session tests/windows/wine-session.sh keeps up),
// and for copies in a network namespace ZM_WINEPREFIX (the prepared prefix)
// and ZM_WINE_SESSION (that script).
bool InWine();
// The environment of the program run in home: IsolatedEnv, and in Wine the
// prefix and a user folder with Cyrillic letters and a blank for APPDATA and
// LOCALAPPDATA.
std::map<std::string, std::string> ProgramEnv(const std::filesystem::path& home);
// Where the program run with ProgramEnv(home) keeps its settings and log.
std::filesystem::path SettingsFolder(const std::filesystem::path& home);
// A file's path as the program names it (in Wine the Windows form, Z:\...).
std::string ProgramPath(const std::filesystem::path& path);
// Starts the program: binary on Linux; in Wine a link to the .exe in the
// test's own HOME (env's), so that its window is told apart from other
// tests' copies. launcher, when given, is the command it runs under.
std::unique_ptr<Process> StartProgram(const std::filesystem::path& binary, std::vector<std::string> args,
                                      const std::map<std::string, std::string>& env, const Stdio& stdio = {},
                                      const std::vector<std::string>& launcher = {});
// How long to wait for the program's start that takes limit on Linux: a
// program in Wine starts Wine's process first, and a new session's services.
std::chrono::milliseconds StartLimit(std::chrono::milliseconds limit);
// Asks a program StartProgram started to quit the way its system does: SIGTERM
// on Linux; in Wine WM_CLOSE to its window (what taskkill without /F sends).
// A copy with no such window is killed instead, and standard error of the
// test says so: a status 0 is never made up.
void AskToQuit(Process& program);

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
  std::filesystem::path Settings() const { return SettingsFolder(home_.Path()); }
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
