/*
 * Pins down how version texts are split into three numbers and how two versions are ordered by
 * them.
 */
#include <gtest/gtest.h>

#include "update/update.hpp"

namespace zm::update {
namespace {

// Unreadable parts become 0 without spoiling the others: an overflowing first number gives {0, 1,
// 1}. One leading lower-case v is accepted, but "V" or "vv" costs the first part.
TEST(Versions, PartsReadWhatTheyCanAndCountTheRestZero) {
  struct Case {
    std::string_view text;
    std::array<int64_t, 3> want;
  } cases[] = {
      {"v1.4.2-beta", {1, 4, 2}},
      {"1.5", {1, 5, 0}},
      {"1.2.3.4", {1, 2, 0}},
      {" 2.0.1 \n", {2, 0, 1}},
      {"1.x.3", {1, 0, 3}},
      {"", {0, 0, 0}},
      {"V1.2.3", {0, 2, 3}},
      {"1.5.0+build.7", {1, 5, 0}},
      {"vv1.0.0", {0, 0, 0}},
      {"1. 7 .2", {1, 7, 2}},
      {"99999999999999999999.1.1", {0, 1, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(parts(c.text), c.want) << c.text;
}

// As text "1.10.0" sorts before "1.5.0"; as numbers 10 beats 5. Suffixes do not count, so
// 1.5.0-rc1 equals 1.5.0 and neither is newer.
TEST(Versions, ComparedAsNumbersNotText) {
  struct Case {
    std::string_view a, b;
    int want;
  } cases[] = {
      {"1.10.0", "1.5.0", 1}, {"v1.5.0-rc1", "1.5.0", 0}, {"1.4.9", "1.5.0", -1},
      {"2", "1.99.99", 1},    {"1.5", "1.5.0", 0},        {"1.5.0", "1.5.1", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " ~ " << c.b;
    EXPECT_EQ(Newer(c.a, c.b), c.want > 0) << c.a << " ~ " << c.b;
  }
}

}  // namespace
}  // namespace zm::update
