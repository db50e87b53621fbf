// The update check as the program runs it (from its loop, the tray and the
// settings page), the install step with its delayed restart, and the loop.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/logger.hpp"
#include "core/scope.hpp"
#include "core/task_group.hpp"
#include "net/http_client.hpp"

namespace zm::update {

// The check function: an answer in words, or the error.
using CheckFunc = std::function<boost::asio::awaitable<Result<std::string>>(ScopePtr)>;

struct CheckOptions {
  // The configuration's manifest address, read at every check.
  std::function<std::string()> ManifestURL;
  LoggerPtr Logger;
  // Runs the delayed restart.
  boost::asio::any_io_executor Executor;
  std::string Key;  // the built-in signing key when empty
  // The seams below are the real ones unless a test sets them.
  std::function<std::shared_ptr<net::HTTPClient>()> NewHTTP;
  std::function<Result<std::filesystem::path>()> ProgramPath;
  std::function<Result<void>()> Restart;
  Duration RestartDelay = std::chrono::milliseconds(500);
  NowFunc Now = WallNow;
};

class Updater : public std::enable_shared_from_this<Updater> {
  struct Private {};

 public:
  Updater(Private, CheckOptions o);
  static std::shared_ptr<Updater> Make(CheckOptions o);

  // One check runs at a time: a check asked for while another runs gets that
  // one's answer (or ends with its own scope). After an installed update every
  // check answers so, until the restart.
  boost::asio::awaitable<Result<std::string>> Check(ScopePtr scope);
  // Puts the verified bytes in place of the program file and restarts the
  // program a little later, so the caller can still answer and log.
  Result<void> Install(std::string bytes);
  CheckFunc Func();

 private:
  struct Flight;
  boost::asio::awaitable<Result<std::string>> run(ScopePtr scope);
  boost::asio::awaitable<void> restartLater();

  CheckOptions o_;
  TaskGroup tasks_;
  std::mutex mu_;
  std::shared_ptr<Flight> flight_;
  std::optional<std::string> installed_;  // the version installed, waiting for the restart
};

// Checks 30 s after start, then every hour, each with 180 s to finish; logs
// what each check says. Ends with the scope.
boost::asio::awaitable<void> updateLoop(ScopePtr scope, LoggerPtr log, CheckFunc check, SleepFunc sleep = SleepFor);

}  // namespace zm::update
