// The one network search of the whole program that the settings page starts,
// watches and stops: at most one run, no sooner than 10 s after the last
// start, and the latest result kept for the page to poll.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "core/json.hpp"
#include "core/scope.hpp"
#include "core/task_group.hpp"
#include "core/time.hpp"
#include "discovery/scanner.hpp"

namespace zm::ui {

class scanSession : public std::enable_shared_from_this<scanSession> {
 public:
  using KnownFunc = std::function<std::vector<discovery::Known>(const discovery::Kind&)>;
  scanSession(std::shared_ptr<const discovery::Scanner> scanner, MonoFunc now, KnownFunc known,
              std::shared_ptr<TaskGroup> tasks, boost::asio::any_io_executor ex);

  // False while a run is in progress or within 10 s of the last start.
  bool start(const discovery::Kind& kind);
  // Ends the current run early; it stays running until the scanner wound down.
  void stop();
  json::Value view() const;

 private:
  void setResult(discovery::Result r);
  void finished(discovery::Result r);

  const std::shared_ptr<const discovery::Scanner> scanner_;
  const MonoFunc now_;
  const KnownFunc known_;
  const std::shared_ptr<TaskGroup> tasks_;
  const boost::asio::any_io_executor ex_;

  mutable std::mutex mu_;
  bool running_ = false;
  discovery::Kind kind_;
  std::optional<MonoTime> started_;
  ScopePtr cancel_;
  std::optional<discovery::Result> result_;
};

}  // namespace zm::ui
