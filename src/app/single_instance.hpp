// One copy of the program per user session.
#pragma once

#include <functional>
#include <string>

#include "core/error.hpp"
#include "core/time.hpp"

namespace zm::app {

inline const std::string kAppID = "ZenvirMostin";
inline const Error ErrAlreadyRunning = Error::Sentinel("Зенвир Мостин уже запущен");

// Takes the per-session lock named name for the rest of the process's life.
Result<void> Acquire(const std::string& name);

// Calls attempt until it stops answering ErrAlreadyRunning or total has passed,
// sleeping step between calls; the last result is returned.
Result<void> waitFor(const std::function<Result<void>()>& attempt, Duration total, Duration step,
                     const MonoFunc& now = MonoNow, const std::function<void(Duration)>& sleep = nullptr);

}  // namespace zm::app
