#include "support/program.hpp"

#include <algorithm>
#include <regex>
#include <stdexcept>
#include <thread>

namespace zm::testing {

using namespace std::chrono_literals;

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
  auto env = IsolatedEnv(home_.Path());
  for (const auto& [k, v] : extraEnv) env[k] = v;
  WriteAll(Settings() / "config.json", json::Write(cfg));
  if (prepare) prepare(Settings());
  if (launcher.empty()) {
    process_ = std::make_unique<Process>(binary, std::vector<std::string>{"-minimized"}, env, stdio);
  } else {
    std::vector<std::string> args(launcher.begin() + 1, launcher.end());
    args.insert(args.end(), {binary.string(), "-minimized"});
    process_ = std::make_unique<Process>(launcher.front(), args, env, stdio);
  }
  const std::string started = "страница настроек: http://127.0.0.1:" + std::to_string(port_);
  const bool readable = !stdio.unreadStderr && std::find(stdio.closed.begin(), stdio.closed.end(), 2) == stdio.closed.end();
  bool up = readable ? process_->WaitForStderr(started, 10s) : waitForLog(started, 10s);
  if (!up) throw std::runtime_error("the program did not start:\n" + process_->Stderr() + Log());
  token_ = std::string(Config().at("uiToken").as_string());
}

Program::~Program() { Quit(); }

bool Program::waitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!std::filesystem::exists(Settings() / "zenvir-mostin.log") || Log().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

int Program::Quit() {
  if (!status_) {
    process_->Signal(15);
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

HttpReply Program::Page(std::string method, std::string target, std::string body) const {
  return Http(port_, {std::move(method), std::move(target),
                      {{"Host", "127.0.0.1:" + std::to_string(port_)}, {"Cookie", "tmp_token=" + token_}}, std::move(body)});
}

HttpReply Program::Cabinet(std::string method, std::string target, std::string body) const {
  return Http(port_, {std::move(method), std::move(target),
                      {{"Host", "127.0.0.1:" + std::to_string(port_)}, {"Origin", CabinetOrigin()}}, std::move(body)});
}

}  // namespace zm::testing
