/*
 * Checks RFC 3339 formatting with an offset and parsing back to a point in time, including dates
 * and notations that must be refused.
 */
#include "core/time.hpp"

#include <gtest/gtest.h>

namespace zm {
namespace {

using namespace std::chrono;

Time at(int64_t unixSeconds, int64_t nanos = 0) { return Time{seconds(unixSeconds) + nanoseconds(nanos)}; }

TEST(Time, FormatRFC3339) {
  struct Case {
    Time t;
    int offset;
    std::string want;
  };
  // 1700000000 is 22:13:20 UTC, so an offset of 10800 s gives 01:13:20 the next day. Trailing
  // zeros of the fraction are dropped, and ZeroTime is written in UTC whatever the offset.
  const Case cases[] = {
      {ZeroTime, 10800, "0001-01-01T00:00:00Z"},
      {at(0), 0, "1970-01-01T00:00:00Z"},
      {at(1700000000, 120000000), 10800, "2023-11-15T01:13:20.12+03:00"},
      {at(1700000000, 1), -5 * 3600 - 1800, "2023-11-14T16:43:20.000000001-05:30"},
      {at(-1, 500000000), 0, "1969-12-31T23:59:59.5Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339(c.t, c.offset), c.want);
}

TEST(Time, ParseRFC3339) {
  EXPECT_EQ(*ParseRFC3339("2023-11-15T01:13:20.12+03:00"), at(1700000000, 120000000));
  EXPECT_EQ(*ParseRFC3339("2023-11-14T22:13:20Z"), at(1700000000));
  EXPECT_EQ(*ParseRFC3339("0001-01-01T00:00:00Z"), ZeroTime);
  // Refused among others: a missing offset, a dot without digits, 30 February and an offset
  // without a colon.
  for (const char* bad : {"", "2023-11-14", "2023-13-01T00:00:00Z", "2023-11-14T22:13:20", "2023-11-14T22:13:20.Z",
                          "2023-02-30T00:00:00Z", "2023-11-14T22:13:20+0300"})
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
}

}  // namespace
}  // namespace zm
