/*
 * Runs the command-line parser over argument lists and looks at which of two results comes back.
 * ParseFlags returns a variant: a Flags value when the program should go on, or a FlagExit with a
 * status and the text for stderr when it should end. The first test covers accepted lists, the
 * second refused ones and the help request.
 */
#include <gtest/gtest.h>

#include "app/flags.hpp"

namespace zm::app {
namespace {

TEST(Flags, Parsing) {
  struct Case {
    std::vector<std::string> args;
    bool minimized, restarted, version;
  };
  const Case cases[] = {
      {{}, false, false, false},
      {{"-minimized"}, true, false, false},
      {{"--restarted", "-version"}, false, true, true},
      {{"-minimized=false"}, false, false, false},
      {{"--version=true"}, false, false, true},
      {{"-minimized", "rest", "-version"}, true, false, false},  // stops at the first non-flag
      {{"--", "-version"}, false, false, false},
  };
  for (const auto& c : cases) {
    auto r = ParseFlags("zenvir-mostin", c.args);
    ASSERT_TRUE(std::holds_alternative<Flags>(r));
    const auto& f = std::get<Flags>(r);
    EXPECT_EQ(f.minimized, c.minimized);
    EXPECT_EQ(f.restarted, c.restarted);
    EXPECT_EQ(f.version, c.version);
  }
}

TEST(Flags, UnknownFlagPrintsUsageAndExitsTwo) {
  const std::string usage =
      "Usage of zenvir-mostin:\n"
      "  -minimized\n    \tне открывать страницу настроек при запуске\n"
      "  -restarted\n    \tзапуск после обновления\n"
      "  -version\n    \tпоказать версию и выйти\n";
  // In the second list a valid flag comes first, so one good flag must not hide the bad one after
  // it.
  for (std::vector<std::string> args : {std::vector<std::string>{"-verbose"}, {"--minimized", "--x=1"}}) {
    auto r = ParseFlags("zenvir-mostin", args);
    ASSERT_TRUE(std::holds_alternative<FlagExit>(r));
    EXPECT_EQ(std::get<FlagExit>(r).status, 2);
    // Only the ending is compared, which leaves room for a message before the usage text. The -h
    // case below must match the usage exactly.
    EXPECT_TRUE(std::get<FlagExit>(r).stderrText.ends_with(usage));
  }
  auto bad = ParseFlags("zenvir-mostin", {"-version=maybe"});
  EXPECT_EQ(std::get<FlagExit>(bad).status, 2);
  auto help = ParseFlags("zenvir-mostin", {"-h"});
  EXPECT_EQ(std::get<FlagExit>(help).status, 0);
  EXPECT_EQ(std::get<FlagExit>(help).stderrText, usage);
}

}  // namespace
}  // namespace zm::app
