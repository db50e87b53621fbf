/*
 * Tests how a printer profile is repaired and how its offsets become printer dots. Each row of the
 * first test spoils or sets one field of the default profile, normalizes it and checks that field
 * alone. The second test works out OffsetDots by hand at two resolutions. Both rest on one
 * rounding rule, halves away from zero, so shifts to the left and to the right come out alike.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "config/config.hpp"

namespace zm::config {
namespace {

TEST(Profile, NormalizeBringsEveryFieldIntoRange) {
  struct Case {
    // The two steps are plain function pointers. The lambdas below capture nothing, so they
    // convert, and no row can carry state into another.
    const char* what;
    void (*change)(Profile&);
    void (*expect)(const Profile&);
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  (void)nan;
  // There are two kinds of repair. A number past a limit moves to that limit: width 1000 to 300,
  // width 2 to 5. A value with no usable meaning takes the default: speed 0 gives 4, width -1
  // gives 58, NaN height gives 30. Sizes then go to half millimetres (43.25 is 86.5 halves, so 87,
  // or 43.5) and offsets to tenths (1.25 gives 1.3).
  const Case cases[] = {
      {"darkness 20 → 15", [](Profile& p) { p.Darkness = 20; }, [](const Profile& p) { EXPECT_EQ(p.Darkness, 15); }},
      {"darkness -1 → 0", [](Profile& p) { p.Darkness = -1; }, [](const Profile& p) { EXPECT_EQ(p.Darkness, 0); }},
      {"speed 0 → 4", [](Profile& p) { p.Speed = 0; }, [](const Profile& p) { EXPECT_EQ(p.Speed, 4); }},
      {"speed -3 → 1", [](Profile& p) { p.Speed = -3; }, [](const Profile& p) { EXPECT_EQ(p.Speed, 1); }},
      {"speed 16 → 15", [](Profile& p) { p.Speed = 16; }, [](const Profile& p) { EXPECT_EQ(p.Speed, 15); }},
      {"width 1000 → 300", [](Profile& p) { p.LabelWidthMm = 1000; }, [](const Profile& p) { EXPECT_EQ(p.LabelWidthMm, 300); }},
      {"width -1 → 58", [](Profile& p) { p.LabelWidthMm = -1; }, [](const Profile& p) { EXPECT_EQ(p.LabelWidthMm, 58); }},
      {"height 0 → 30", [](Profile& p) { p.LabelHeightMm = 0; }, [](const Profile& p) { EXPECT_EQ(p.LabelHeightMm, 30); }},
      {"width 2 → 5", [](Profile& p) { p.LabelWidthMm = 2; }, [](const Profile& p) { EXPECT_EQ(p.LabelWidthMm, 5); }},
      {"width 43.25 → 43.5", [](Profile& p) { p.LabelWidthMm = 43.25; }, [](const Profile& p) { EXPECT_EQ(p.LabelWidthMm, 43.5); }},
      {"height NaN → 30", [](Profile& p) { p.LabelHeightMm = std::numeric_limits<double>::quiet_NaN(); },
       [](const Profile& p) { EXPECT_EQ(p.LabelHeightMm, 30); }},
      {"offset 12.34 → 10", [](Profile& p) { p.OffsetXMm = 12.34; }, [](const Profile& p) { EXPECT_EQ(p.OffsetXMm, 10); }},
      {"offset 1.25 → 1.3", [](Profile& p) { p.OffsetXMm = 1.25; }, [](const Profile& p) { EXPECT_DOUBLE_EQ(p.OffsetXMm, 1.3); }},
      {"offset -1.25 → -1.3", [](Profile& p) { p.OffsetYMm = -1.25; }, [](const Profile& p) { EXPECT_DOUBLE_EQ(p.OffsetYMm, -1.3); }},
      {"offset inf → 0", [](Profile& p) { p.OffsetYMm = std::numeric_limits<double>::infinity(); },
       [](const Profile& p) { EXPECT_EQ(p.OffsetYMm, 0); }},
      {"dpi 250 → 203", [](Profile& p) { p.DPI = 250; }, [](const Profile& p) { EXPECT_EQ(p.DPI, 203); }},
      {"dpi 600 kept", [](Profile& p) { p.DPI = 600; }, [](const Profile& p) { EXPECT_EQ(p.DPI, 600); }},
      {"ZPL → tspl", [](Profile& p) { p.Language = "ZPL"; }, [](const Profile& p) { EXPECT_EQ(p.Language, "tspl"); }},
      {"ezpl kept", [](Profile& p) { p.Language = "ezpl"; }, [](const Profile& p) { EXPECT_EQ(p.Language, "ezpl"); }},
      {"gap 30 → 25", [](Profile& p) { p.GapMm = 30; }, [](const Profile& p) { EXPECT_EQ(p.GapMm, 25); }},
      {"gap -2 → 0", [](Profile& p) { p.GapMm = -2; }, [](const Profile& p) { EXPECT_EQ(p.GapMm, 0); }},
      {"direction 0 kept", [](Profile& p) { p.Direction = 0; }, [](const Profile& p) { EXPECT_EQ(p.Direction, 0); }},
      {"direction 2 → 1", [](Profile& p) { p.Direction = 2; }, [](const Profile& p) { EXPECT_EQ(p.Direction, 1); }},
      {"compression kept", [](Profile& p) { p.CompressLarge = true; }, [](const Profile& p) { EXPECT_TRUE(p.CompressLarge); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Profile p = DefaultProfile();
    c.change(p);
    // The check gets the profile that Normalize returns, not p.
    c.expect(p.Normalize());
  }
  // The defaults must pass through unchanged, otherwise each repair to a default would give a
  // value that needs repair itself.
  EXPECT_EQ(DefaultProfile().Normalize(), DefaultProfile());
}

TEST(Profile, OffsetDotsRoundHalvesAwayFromZero) {
  Profile p = DefaultProfile();
  p.DPI = 203;
  p.OffsetXMm = 1.5;   // 11.988… → 12
  p.OffsetYMm = -2.5;  // -19.98… → -20
  EXPECT_EQ(p.OffsetDots(), std::make_pair(12, -20));
  // 254 dpi is exactly 10 dots per millimetre, so 0.05 mm is half a dot and tests the rounding of
  // both signs.
  p.DPI = 254;
  p.OffsetXMm = 0.05;  // half a dot → 1
  p.OffsetYMm = -0.05;
  EXPECT_EQ(p.OffsetDots(), std::make_pair(1, -1));
}

}  // namespace
}  // namespace zm::config
