#include <gtest/gtest.h>

#include "core/strings.hpp"

namespace zm {
namespace {

TEST(TrimSpace, AsciiAndUnicodeBlanksButNothingElse) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {" \t\r\n текст \n", "текст"},
      {"\u00a0\u2003комментарий\u2028\u3000", "комментарий"},
      {"\u00a0\u202f\u205f", ""},
      {"", ""},
      {"слово\u00a0слово", "слово\u00a0слово"},  // only the ends
      {"\u200bтекст", "\u200bтекст"},            // a zero-width space is not a blank
      {"x\xa0", "x\xa0"},                        // a stray byte is not a no-break space
      {"x\xc2", "x\xc2"},
      {"x😀", "x😀"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zm
