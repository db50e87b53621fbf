/*
 * Tracks running coroutines in a list, paired with an idle signal that Spawn takes and the last
 * task to finish gives back. Cancel only asks tasks to end, so a shutdown calls Cancel and then
 * awaits Idle.
 */
#include "core/task_group.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "core/waiters.hpp"

namespace asio = boost::asio;

namespace zm {

TaskGroup::TaskGroup(LoggerPtr logger) : logger_(std::move(logger)), idle_(std::make_shared<Waiters>()) {
  idle_->Give();
}

TaskGroup::~TaskGroup() = default;

void TaskGroup::Spawn(asio::any_io_executor ex, asio::awaitable<void> task, std::string name) {
  auto t = std::make_shared<Task>();
  t->ex = ex;
  std::list<std::shared_ptr<Task>>::iterator it;
  {
    std::lock_guard lk(mu_);
    // Listed before co_spawn, because the task may end on another thread before Spawn returns, and
    // finished needs its entry.
    it = tasks_.insert(tasks_.end(), t);
    idle_->TryTake();
  }
  asio::co_spawn(ex, std::move(task),
                 asio::bind_cancellation_slot(t->signal.slot(), [this, it, name = std::move(name)](std::exception_ptr e) {
                   finished(it, name, e);
                 }));
}

void TaskGroup::finished(std::list<std::shared_ptr<Task>>::iterator it, const std::string& name, std::exception_ptr e) {
  if (e) {
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& x) {
      // operation_aborted is how Asio reports a cancelled operation, the normal end after Cancel,
      // so it is not logged.
      if (x.code() != asio::error::operation_aborted && logger_)
        logger_->Printf("задача «{}» прервана: {}", name, x.what());
    } catch (const std::exception& x) {
      if (logger_) logger_->Printf("задача «{}» прервана: {}", name, x.what());
    } catch (...) {
      if (logger_) logger_->Printf("задача «{}» прервана неизвестной ошибкой", name);
    }
  }
  std::lock_guard lk(mu_);
  tasks_.erase(it);
  if (tasks_.empty()) idle_->Give();
}

void TaskGroup::Cancel(asio::cancellation_type type) {
  std::list<std::shared_ptr<Task>> running;
  {
    std::lock_guard lk(mu_);
    // The copied pointers keep each task's signal alive for the posted emit, even if finished
    // erases the entry first.
    running = tasks_;
  }
  // Each task is cancelled on its own executor, where its operations run.
  for (auto& t : running) asio::post(t->ex, [t, type] { t->signal.emit(type); });
}

asio::awaitable<void> TaskGroup::Idle() {
  auto w = idle_;
  co_await w->Wait();
  w->Give();  // stays idle for other waiters
}

size_t TaskGroup::Running() const {
  std::lock_guard lk(mu_);
  return tasks_.size();
}

}  // namespace zm
