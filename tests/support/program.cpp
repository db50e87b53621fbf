/*
 * Runs the tested program natively or, when ZM_WINDOWS_PROGRAM is set, as a Windows image in Wine,
 * behind one interface. Program writes config.json, starts the program through StartProgram, waits
 * for its start message and reads the token that Page then sends. For a copy in Wine, StartProgram
 * notes image and prefix by process id, and AskToQuit looks them up to choose between SIGTERM and
 * a helper that closes the window. Quit stores the exit status and runs at the latest in the
 * destructor.
 */
#include "support/program.hpp"

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace zm::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kWine = "/usr/lib/wine/wine64";

// A variable that is set but empty counts as unset.
std::string envOr(const char* name, const std::string& otherwise = "") {
  const char* v = std::getenv(name);
  return v && *v ? v : otherwise;
}

// A Windows user's folder: Cyrillic letters and a blank, as on the
// computers the program runs on.
fs::path windowsUser(const fs::path& home) { return home / "Пётр Иванов"; }

// Each running copy in Wine by process id: the image it was started from
// and the prefix of its session.
struct WineCopy {
  // Empty for a native process; AskToQuit decides by that.
  fs::path image;
  std::string prefix;
};
std::mutex copiesMu;
// Guarded by copiesMu. An entry stays after its copy has ended; a later copy with the same process
// id replaces it.
std::map<int, WineCopy> copies;

// Gives the image a path of its own under home, which AskToQuit later hands to the closer to name
// this copy.
fs::path linkedExe(const fs::path& home) {
  const fs::path exe = envOr("ZM_WINDOWS_PROGRAM");
  const fs::path dir = home / "Program Files" / "Зенвир Мостин";
  const fs::path copy = dir / exe.filename();
  fs::create_directories(dir);
  std::error_code ec;
  // The comma expression makes the link and then yields ec, which is true on failure. A hard link
  // cannot cross file systems, so in that case the file is copied.
  if (!fs::exists(copy) && (fs::create_hard_link(exe, copy, ec), ec)) fs::copy_file(exe, copy);
  return copy;
}

}  // namespace

bool InWine() { return !envOr("ZM_WINDOWS_PROGRAM").empty(); }

std::map<std::string, std::string> ProgramEnv(const fs::path& home) {
  auto env = IsolatedEnv(home);
  if (!InWine()) return env;
  const fs::path user = windowsUser(home);
  fs::create_directories(user / "AppData" / "Roaming");
  fs::create_directories(user / "AppData" / "Local");
  // Passed on by hand, because the child's environment is this map and nothing else.
  env["WINEPREFIX"] = envOr("WINEPREFIX");
  env["WINEDEBUG"] = "-all";
  env["WINEDLLOVERRIDES"] = "winemenubuilder.exe=d";
  // Wine turns file names and the environment into UTF-16 by the locale's
  // character set.
  env["LC_ALL"] = "C.UTF-8";
  // The Windows program reads these two itself, so they are in its own path form.
  env["APPDATA"] = ProgramPath(user / "AppData" / "Roaming");
  env["LOCALAPPDATA"] = ProgramPath(user / "AppData" / "Local");
  return env;
}

// The parent folders are the ones ProgramEnv names in APPDATA and IsolatedEnv in XDG_CONFIG_HOME;
// a change in one place needs the same change in the other.
fs::path SettingsFolder(const fs::path& home) {
  if (InWine()) return windowsUser(home) / "AppData" / "Roaming" / "Zenvir Mostin";
  return home / "config" / "Zenvir Mostin";
}

// In Wine "/tmp/a/../b" becomes "Z:\tmp\b"; a relative path is first made absolute from the
// current folder.
std::string ProgramPath(const fs::path& path) {
  if (!InWine()) return path.string();
  // Wine's drive Z: is the root of the file system.
  std::string s = "Z:" + fs::absolute(path).lexically_normal().string();
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

// A limit of 10 s becomes 30 s in Wine.
std::chrono::milliseconds StartLimit(std::chrono::milliseconds limit) { return InWine() ? limit + 20s : limit; }

std::unique_ptr<Process> StartProgram(const fs::path& binary, std::vector<std::string> args,
                                      const std::map<std::string, std::string>& env, const Stdio& stdio,
                                      const std::vector<std::string>& launcher) {
  // The command grows from the inside out: the program, in front of it the Wine session tool up to
  // "--" if one is needed, then the launcher, and last the arguments at the end.
  std::vector<std::string> command{binary.string()};
  WineCopy copy;
  if (InWine()) {
    // In Wine the linked image takes the place of binary. env must hold HOME, since at() throws
    // without it.
    copy = {linkedExe(env.at("HOME")), envOr("WINEPREFIX")};
    command = {kWine, copy.image.string()};
    if (!launcher.empty()) {
      // Wine's answers about adapters and routes come from its session's
      // service processes: a copy in a network namespace needs a session
      // started there.
      copy.prefix = (fs::path(env.at("HOME")) / "wine").string();
      command.insert(command.begin(), {envOr("ZM_WINE_SESSION"), "private", envOr("ZM_WINEPREFIX"), copy.prefix, "--"});
    }
  }
  command.insert(command.begin(), launcher.begin(), launcher.end());
  command.insert(command.end(), args.begin(), args.end());
  auto p = std::make_unique<Process>(command.front(), std::vector<std::string>(command.begin() + 1, command.end()), env,
                                     stdio);
  if (InWine()) {
    std::lock_guard lk(copiesMu);
    copies[p->Pid()] = copy;
  }
  return p;
}

void AskToQuit(Process& program) {
  WineCopy copy;
  {
    // Held for the lookup alone: the closer below can take up to 30 s, and other threads may start
    // programs meanwhile.
    std::lock_guard lk(copiesMu);
    if (auto it = copies.find(program.Pid()); it != copies.end()) copy = it->second;
  }
  if (copy.image.empty()) {
    program.Signal(SIGTERM);
    return;
  }
  if (program.Wait(0ms)) return;  // ended already: nothing to ask
  const fs::path& image = copy.image;
  // Windows are visible only within one Wine session, so the closer runs with the prefix noted at
  // the start and not simply the test's own.
  std::map<std::string, std::string> env{{"WINEPREFIX", copy.prefix}, {"WINEDEBUG", "-all"},
                                         {"LC_ALL", "C.UTF-8"}, {"HOME", envOr("HOME", "/")},
                                         {"PATH", "/usr/bin:/bin"}};
  Process closer(kWine, {envOr("ZM_WINDOWS_CLOSER"), ProgramPath(image)}, env);
  // Status 0 means the window was asked, not that the program has ended; Quit waits for that.
  if (closer.Wait(30s) == 0) return;
  // Until the program has its window there is no way to ask it: the test
  // says so and kills it.
  ADD_FAILURE() << "no window of class ZenvirMostin of " << image << " took WM_CLOSE: killed " << closer.Stderr();
  program.Signal(SIGKILL);
}

std::string PageFileTarget(const std::string& opened) {
  if (!opened.starts_with("file://")) return "";
  std::string path;
  for (size_t i = 7; i < opened.size(); ++i) {
    if (opened[i] == '%' && i + 2 < opened.size()) {
      path += static_cast<char>(std::stoi(opened.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      path += opened[i];
    }
  }
  if (!std::filesystem::exists(path)) return "";
  std::smatch m;
  const std::string html = ReadAll(path);
  return std::regex_search(html, m, std::regex("url=([^\"]+)\"")) ? m[1].str() : "";
}

std::string CabinetOrigin() { return std::string("https://lk.") + ZM_SERVICE_DOMAIN; }

// Points the manifest at this machine unless the test chose an address itself.
json::Object LocalOnly(json::Object cfg) {
  if (!cfg.contains("manifestUrl")) cfg["manifestUrl"] = "http://127.0.0.1:1/apps/zenvir-mostin.json";
  return cfg;
}

Program::Program(const std::filesystem::path& binary, json::Object cfg,
                 const std::function<void(const std::filesystem::path&)>& prepare,
                 const std::map<std::string, std::string>& extraEnv, const std::vector<std::string>& launcher,
                 const Stdio& stdio) {
  if (!cfg.contains("uiPort")) cfg["uiPort"] = FreePort();
  cfg = LocalOnly(std::move(cfg));
  port_ = static_cast<int>(cfg["uiPort"].as_int64());
  std::filesystem::create_directories(Settings());
  auto env = ProgramEnv(home_.Path());
  for (const auto& [k, v] : extraEnv) env[k] = v;
  WriteAll(Settings() / "config.json", json::Write(cfg));
  // Runs after config.json is written and before the start, so it can change that file or add
  // others. port_ is already taken from cfg, so a uiPort changed here would not be noticed.
  if (prepare) prepare(Settings());
  process_ = StartProgram(binary, {"-minimized"}, env, stdio, launcher);
  const std::string started = "страница настроек: http://127.0.0.1:" + std::to_string(port_);
  // With standard error closed or unread, Stderr() stays empty, so the start message is looked for
  // in the log file instead.
  const bool readable = !stdio.unreadStderr && std::find(stdio.closed.begin(), stdio.closed.end(), 2) == stdio.closed.end();
  bool up = readable ? process_->WaitForStderr(started, StartLimit(10s)) : waitForLog(started, StartLimit(10s));
  // ~Program does not run after this throw, but process_ is already a member and its destructor
  // kills the child.
  if (!up) throw std::runtime_error("the program did not start:\n" + process_->Stderr() + Log());
  // Read from the file again now that the program is up, not from cfg; at() throws if there is no
  // token.
  token_ = std::string(Config().at("uiToken").as_string());
}

Program::~Program() { Quit(); }

// Unlike WaitForStderr this does not notice a child that has ended, so a failed start takes the
// whole timeout.
bool Program::waitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!std::filesystem::exists(Settings() / "zenvir-mostin.log") || Log().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The first call stores the status; later ones, the destructor's among them, return it without
// asking again. A program that had to be killed gives 137, and -1 means that no status came even
// then.
int Program::Quit() {
  if (!status_) {
    AskToQuit(*process_);
    // The program's own quit waits (page server 2 s, station 1 s, tasks 2 s)
    // may add up to 5 s on a loaded machine; a hang is what this catches.
    status_ = process_->Wait(10s);
    if (!status_) {
      process_->Signal(9);
      status_ = process_->Wait(5s);
    }
  }
  return status_.value_or(-1);
}

json::Value Program::Config() const {
  auto v = json::Parse(ReadAll(Settings() / "config.json"));
  if (!v) throw std::runtime_error("config.json is not JSON");
  return *v;
}

// Host is listed because Http adds none by itself; the cookie carries the token read at the start.
HttpReply Program::Page(std::string method, std::string target, std::string body) const {
  return Http(port_, {std::move(method), std::move(target),
                      {{"Host", "127.0.0.1:" + std::to_string(port_)}, {"Cookie", "tmp_token=" + token_}}, std::move(body)});
}

// Sends the cabinet's Origin in place of the token cookie, so the program sees a call from another
// site's page.
HttpReply Program::Cabinet(std::string method, std::string target, std::string body) const {
  return Http(port_, {std::move(method), std::move(target),
                      {{"Host", "127.0.0.1:" + std::to_string(port_)}, {"Origin", CabinetOrigin()}}, std::move(body)});
}

}  // namespace zm::testing
