/*
 * Converts between nanosecond counts since 1970 and calendar fields or RFC 3339 text.
 * FormatRFC3339 splits a time through ToCivil after adding the offset; ParseRFC3339 checks a fixed
 * layout and subtracts the offset again. The zero time is written as year 1, which both directions
 * handle apart from the ordinary range.
 */
#include "core/time.hpp"

#include <charconv>

#include <fmt/format.h>

namespace zm {
namespace {

using namespace std::chrono;

// Rounds down where plain division rounds toward zero, which matters before 1970: for -1 second it
// gives day -1, not 0, and ToCivil is left with 86399 seconds of that day, 23:59:59.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Accepts exactly n ASCII digits, with no sign or blank, and leaves out untouched on failure.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

Time WallNow() { return time_point_cast<Duration>(system_clock::now()); }
MonoTime MonoNow() { return time_point_cast<Duration>(steady_clock::now()); }

CivilTime ToCivil(Time t, int offsetSeconds) {
  CivilTime c;
  c.offsetSeconds = offsetSeconds;
  int64_t ns = t.time_since_epoch().count();
  int64_t secs = floorDiv(ns, 1'000'000'000) + offsetSeconds;
  c.nanos = ns - floorDiv(ns, 1'000'000'000) * 1'000'000'000;
  int64_t days = floorDiv(secs, 86400);
  int64_t sod = secs - days * 86400;
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  c.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  c.hour = static_cast<int>(sod / 3600);
  c.minute = static_cast<int>(sod / 60 % 60);
  c.second = static_cast<int>(sod % 60);
  return c;
}

std::string FormatRFC3339(Time t, int offsetSeconds) {
  if (IsZero(t)) return "0001-01-01T00:00:00Z";
  CivilTime c = ToCivil(t, offsetSeconds);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
  if (c.nanos) {
    std::string frac = fmt::format("{:09}", c.nanos);
    // Drops trailing zeros but keeps leading ones: 500000000 becomes "5" and 1000 becomes
    // "000001". As nanos is not zero, a digit is left.
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  if (offsetSeconds == 0) return out + "Z";
  int off = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
  return out + fmt::format("{}{:02}:{:02}", offsetSeconds < 0 ? '-' : '+', off / 3600, off / 60 % 60);
}

Result<Time> ParseRFC3339(std::string_view s) {
  const Error bad = Errorf("неверное время «{}»", s);
  int Y, M, D, h, m, sec;
  // The size test must precede the direct s[...] reads. Twenty characters is the shortest form: 19
  // for date and time, then "Z".
  if (!digits(s, 0, 4, Y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' ||
      !digits(s, 8, 2, D) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, m) || s[16] != ':' || !digits(s, 17, 2, sec))
    return Fail(bad);
  year_month_day ymd{year{Y}, month{static_cast<unsigned>(M)}, day{static_cast<unsigned>(D)}};
  // ok() refuses days such as 30 February; a leap second written as 60 is refused too.
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59) return Fail(bad);
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    // The weight of the first digit after the point, so ".25" gives 200000000 + 50000000. After
    // nine digits the scale is 0, and further digits are accepted without effect.
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return Fail(bad);
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else {
    int oh, om;
    // Exactly six characters must remain, which also keeps the reads below in range.
    if (pos + 6 != s.size() || (s[pos] != '+' && s[pos] != '-') || !digits(s, pos + 1, 2, oh) || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om))
      return Fail(bad);
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  }
  if (pos != s.size()) return Fail(bad);
  // Has to come before the year check, which would refuse year 1.
  if (Y == 1 && M == 1 && D == 1 && h == 0 && m == 0 && sec == 0 && nanos == 0 && offset == 0) return ZeroTime;
  if (Y < 1678 || Y > 2261) return Fail(bad);  // outside what 64-bit nanoseconds hold
  // Local time minus its offset is UTC: 12:00 at +03:00 has offset 10800 and becomes 09:00.
  int64_t secs = sys_days{ymd}.time_since_epoch().count() * 86400 + h * 3600 + m * 60 + sec - offset;
  return Time{Duration{secs * 1'000'000'000 + nanos}};
}

}  // namespace zm
