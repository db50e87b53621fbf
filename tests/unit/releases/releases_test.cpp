/*
 * Checks that release notes parse into versions with their dates and notes, first on a small
 * sample full of near misses, then on the history the program carries. The second test counts raw
 * headings and bullets itself and compares them with the parsed result, so a line the parser
 * quietly skipped shows up as a difference.
 */
#include <gtest/gtest.h>

#include "core/strings.hpp"
#include "core/version.hpp"
#include "releases/releases.hpp"

namespace zm::releases {
namespace {

TEST(Parse, HeadingsStartEntriesAndBulletsFillThem) {
  // A near-miss heading does not close the open entry: 1.5 has two numbers and the first 1.4.0 has
  // a hyphen, so the bullets below them land under 1.5.0. A one-digit day spoils a heading too.
  const std::string text =
      "# История изменений\n"
      "- до первой версии\n"
      "\n"
      "## 1.5.0 — 21.11.2026  \n"
      "\n"
      "-  Первая новость.  \n"
      "-без пробела\n"
      "  - с отступом\n"
      "## 1.5 — 01.10.2026\n"
      "- под неполной версией\n"
      "## 1.4.0 - 01.09.2026\n"
      "- под дефисом\n"
      "## 1.4.0 — 1.09.2026\n"
      "## 1.3.0 — 01.08.2026\n";
  const std::vector<Release> want = {
      {"1.5.0", "21.11.2026", {"Первая новость.", "под неполной версией", "под дефисом"}},
      {"1.3.0", "01.08.2026", {}},
  };
  EXPECT_EQ(Parse(text), want);
  std::string crlf;
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(Parse(crlf), want);
  EXPECT_TRUE(Parse("").empty());
  EXPECT_EQ(json::Write(ToJSON(want[1])), R"({"version":"1.3.0","date":"01.08.2026","notes":[]})");
}

// A slip in the carried history (a hyphen for the dash, a lost blank) would
// silently move notes under another version: every line must be read as meant.
TEST(History, EveryLineReadsAsMeantAndTheRunningVersionComesFirst) {
  const auto& history = History();
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.front().Version, kVersion);
  size_t headings = 0, bullets = 0, notes = 0;
  std::string_view text = HistoryText();
  EXPECT_TRUE(text.starts_with("# История изменений\n"));
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // The prefix alone is counted, so a malformed heading raises this count but not history.size()
    // and fails the test.
    if (line.starts_with("## ")) ++headings;
    else if (line.starts_with("- ")) ++bullets;
    else if (!line.starts_with("# ")) {
      EXPECT_TRUE(TrimSpace(line).empty()) << line;
    }
  }
  for (const auto& r : history) {
    EXPECT_FALSE(r.Notes.empty()) << r.Version;
    notes += r.Notes.size();
  }
  EXPECT_EQ(history.size(), headings);
  EXPECT_EQ(notes, bullets);
}

}  // namespace
}  // namespace zm::releases
