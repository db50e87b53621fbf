/*
 * Copies lines to a possibly slow writer on a detached thread, so that Put does not wait for the
 * write. Put queues lines within a byte budget and counts those that do not fit; run writes them
 * in order with the mutex released. Both sides share one State, whose condition variable wakes the
 * writer and Flush alike.
 */
#include "logging/mirror.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace zm::logging {

struct Mirror::State {
  WriteFunc write;
  size_t maxBytes = 0;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> lines;
  size_t bytes = 0;  // waiting, and the line being written
  size_t dropped = 0;
  uint64_t queued = 0, written = 0;
  bool closed = false;

  void enqueue(std::string line) {
    bytes += line.size();
    lines.push_back(std::move(line));
    ++queued;
  }
};

// Owns its share of the state: a writer stuck in a write outlives the mirror
// and ends with the process.
void Mirror::run(std::shared_ptr<State> s) {
  std::unique_lock lk(s->mu);
  for (;;) {
    s->cv.wait(lk, [&] { return s->closed || !s->lines.empty(); });
    // Reached with an empty queue only once closed, so lines queued before closing are still
    // written.
    if (s->lines.empty()) return;
    std::string line = std::move(s->lines.front());
    s->lines.pop_front();
    lk.unlock();
    s->write(line);
    lk.lock();
    // Released only after the write, so a line stuck in it still counts against maxBytes.
    s->bytes -= line.size();
    ++s->written;
    s->cv.notify_all();
  }
}

std::string DroppedLine(size_t count) { return fmt::format("пропущено строк журнала: {} (они есть в файле журнала)\n", count); }

Mirror::Mirror(WriteFunc write, size_t maxBytes) : s_(std::make_shared<State>()) {
  s_->write = std::move(write);
  s_->maxBytes = maxBytes;
  try {
    std::thread(run, s_).detach();
  } catch (const std::system_error&) {
    // With no writer thread, Put now queues nothing and Flush returns true at once, as both
    // counters stay 0.
    s_->closed = true;  // no second copy; the file still has every line
  }
}

Mirror::~Mirror() {
  std::lock_guard lk(s_->mu);
  s_->closed = true;
  s_->cv.notify_all();
}

void Mirror::Put(std::string_view line) {
  std::lock_guard lk(s_->mu);
  if (s_->closed) return;
  std::string notice = s_->dropped ? DroppedLine(s_->dropped) : std::string();
  // The notice and the line fit together or neither is queued. With maxBytes 100 and 80 waiting, a
  // 30-byte line makes 110 and is counted as dropped.
  if (s_->bytes + notice.size() + line.size() > s_->maxBytes) {
    ++s_->dropped;
    return;
  }
  if (!notice.empty()) s_->enqueue(std::move(notice));
  s_->dropped = 0;
  s_->enqueue(std::string(line));
  s_->cv.notify_all();
}

bool Mirror::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock lk(s_->mu);
  // Fixed at the call, so lines put later do not prolong the wait; dropped lines are not part of
  // it.
  const uint64_t target = s_->queued;
  return s_->cv.wait_for(lk, timeout, [&] { return s_->written >= target; });
}

}  // namespace zm::logging
