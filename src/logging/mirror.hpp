// The log's second copy on standard error, written by a thread of its own:
// a reader that stops reading (a pipe nobody empties) costs lines there,
// never the program's time. The log file keeps every line.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zm::logging {

class Mirror {
 public:
  using WriteFunc = std::function<void(std::string_view)>;
  // write may block for as long as it likes; at most maxBytes wait for it,
  // and lines past that are counted and dropped.
  explicit Mirror(WriteFunc write, size_t maxBytes = 64 * 1024);
  // Leaves the writer to finish what waits, unless it is stuck.
  ~Mirror();
  Mirror(const Mirror&) = delete;
  Mirror& operator=(const Mirror&) = delete;

  // Never blocks. After dropped lines, the next line that fits is preceded
  // by one saying how many were dropped.
  void Put(std::string_view line);
  // Waits up to timeout for the lines put so far to be written; false when
  // the writer did not get through them.
  bool Flush(std::chrono::milliseconds timeout);

 private:
  struct State;
  static void run(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
};

// The line written in place of dropped ones.
std::string DroppedLine(size_t count);

}  // namespace zm::logging
