/*
 * Filters out facts with blank values and holds the log hook, one for the whole process, behind a
 * mutex.
 */
#include "desktop/prompt.hpp"

#include <mutex>

namespace zm::desktop {
namespace {

bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string::npos; }

std::mutex hookMu;
std::function<void(const std::string&)>& hook() {
  static std::function<void(const std::string&)> h;
  return h;
}

}  // namespace

std::vector<Fact> ShownFacts(const std::vector<Fact>& facts) {
  std::vector<Fact> out;
  for (const auto& f : facts)
    if (!blank(f.Value)) out.push_back(f);
  return out;
}

void SetLogHook(std::function<void(const std::string&)> h) {
  std::lock_guard lk(hookMu);
  hook() = std::move(h);
}

namespace detail {
void Log(const std::string& line) {
  std::function<void(const std::string&)> h;
  {
    std::lock_guard lk(hookMu);
    // Copied under the lock and called after it, so a hook that itself calls Log or SetLogHook
    // does not deadlock.
    h = hook();
  }
  if (h) h(line);
}
}  // namespace detail

}  // namespace zm::desktop
