// Tasks that belong to a group: shutdown cancels them all and waits for the
// last one; an exception that escapes a task is logged, never lost.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "core/logger.hpp"

namespace zm {

class Waiters;

class TaskGroup {
 public:
  explicit TaskGroup(LoggerPtr logger);
  ~TaskGroup();

  // Starts the task on ex (give each task its own strand when it shares state).
  void Spawn(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task, std::string name);
  // Asks every running task to stop (terminal: at once; total/partial: gracefully).
  void Cancel(boost::asio::cancellation_type type = boost::asio::cancellation_type::terminal);
  // Completes when no task is running.
  boost::asio::awaitable<void> Idle();
  size_t Running() const;

 private:
  struct Task {
    boost::asio::cancellation_signal signal;
    boost::asio::any_io_executor ex;
  };
  void finished(std::list<std::shared_ptr<Task>>::iterator it, const std::string& name, std::exception_ptr e);

  LoggerPtr logger_;
  mutable std::mutex mu_;
  std::list<std::shared_ptr<Task>> tasks_;
  std::shared_ptr<Waiters> idle_;
};

}  // namespace zm
