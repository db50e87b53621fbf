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

TEST(ByteCount, RussianPlural) {
  struct Case {
    int64_t n;
    std::string_view want;
  } cases[] = {{0, "0 байт"},   {1, "1 байт"},     {2, "2 байта"},   {4, "4 байта"},   {5, "5 байт"},
               {11, "11 байт"}, {12, "12 байт"},   {14, "14 байт"},  {21, "21 байт"},  {22, "22 байта"},
               {32, "32 байта"}, {112, "112 байт"}, {104, "104 байта"}, {14041, "14041 байт"}};
  for (const auto& c : cases) EXPECT_EQ(ByteCount(c.n), c.want) << c.n;
}

// What a log line may carry from outside stays on that line and cannot steer
// a terminal; readable text is left alone.
TEST(EscapeControls, ControlsSeparatorsAndBrokenBytes) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"ТСД tsd\n2024/01/01 00:00:00 вход открыт", "ТСД tsd\\n2024/01/01 00:00:00 вход открыт"},
      {"a\rb\tc", "a\\rb\\tc"},
      {"\x1b[31mкрасный\x1b[0m", "\\x1b[31mкрасный\\x1b[0m"},
      {std::string_view("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
      {"c1\u0085\u009bend", "c1\\u0085\\u009bend"},
      {"ls\u2028ps\u2029", "ls\\u2028ps\\u2029"},
      {"bad\xff\xc3(", "bad\\xff\\xc3("},
      {"Весы «Склад №2» — 1,5 кг 😀 \u00a0\\", "Весы «Склад №2» — 1,5 кг 😀 \u00a0\\"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zm
