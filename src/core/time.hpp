// Times and durations: signed 64-bit nanoseconds, RFC 3339 text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zm {

using Duration = std::chrono::nanoseconds;
using Time = std::chrono::sys_time<Duration>;
// The zero time: "never" (written 0001-01-01T00:00:00Z).
inline constexpr Time ZeroTime = Time::min();
inline bool IsZero(Time t) { return t == ZeroTime; }

using NowFunc = std::function<Time()>;
// The wall clock: names times (records, log lines, what goes to servers).
// Someone may set it at any moment, so it measures no duration.
Time WallNow();

// The monotonic clock: every wait and limit is measured on it. Its instants
// name no time of day and mean nothing after a restart.
using MonoTime = std::chrono::time_point<std::chrono::steady_clock, Duration>;
using MonoFunc = std::function<MonoTime()>;
MonoTime MonoNow();

// Broken-down civil time with the offset from UTC it was taken at.
struct CivilTime {
  int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
  int offsetSeconds = 0;
};
CivilTime ToCivil(Time t, int offsetSeconds);

// RFC 3339 with fractional seconds (trailing zeros dropped) and the given offset;
// "Z" when the offset is zero.
std::string FormatRFC3339(Time t, int offsetSeconds);
// RFC 3339 with optional fractional seconds and "Z" or ±hh:mm.
Result<Time> ParseRFC3339(std::string_view text);

}  // namespace zm
