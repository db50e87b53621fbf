/*
 * Takes the session lock, and can retry for as long as another copy holds it.
 */
#include "app/single_instance.hpp"

#include <thread>

#include "config/config.hpp"
#include "platform/session_lock.hpp"

namespace zm::app {

Result<void> Acquire(const std::string& name) {
  auto settings = config::Config::Dir();
  if (!settings) return Fail(settings.error());
  auto held = platform::LockSession(name, *settings);
  if (!held) return Fail(held.error());
  if (!*held) return Fail(ErrAlreadyRunning);
  return Ok();
}

Result<void> waitFor(const std::function<Result<void>()>& attempt, Duration total, Duration step, const MonoFunc& now,
                     const std::function<void(Duration)>& sleep) {
  MonoTime deadline = now() + total;
  auto r = attempt();
  // The deadline is tested before the sleep, so the last attempt can come after it: with total 5
  // and step 2, instant attempts run at 0, 2, 4 and 6.
  while (!r && r.error().Is(ErrAlreadyRunning) && now() < deadline) {
    if (sleep) sleep(step);
    else std::this_thread::sleep_for(step);
    r = attempt();
  }
  return r;
}

}  // namespace zm::app
