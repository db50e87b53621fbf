#include "app/single_instance.hpp"

#include <thread>

#include "config/config.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace zm::app {

Result<void> Acquire(const std::string& name) {
  std::filesystem::path dir;
  if (auto run = platform::RuntimeDir()) {
    dir = *run;
  } else {
    auto settings = config::Config::Dir();
    if (!settings) return Fail(settings.error());
    dir = *settings;
  }
  auto held = platform::LockForProcess(dir / (name + ".lock"));
  if (!held) return Fail(held.error());
  if (!*held) return Fail(ErrAlreadyRunning);
  return Ok();
}

Result<void> waitFor(const std::function<Result<void>()>& attempt, Duration total, Duration step, const MonoFunc& now,
                     const std::function<void(Duration)>& sleep) {
  MonoTime deadline = now() + total;
  auto r = attempt();
  while (!r && r.error().Is(ErrAlreadyRunning) && now() < deadline) {
    if (sleep) sleep(step);
    else std::this_thread::sleep_for(step);
    r = attempt();
  }
  return r;
}

}  // namespace zm::app
