// Which pages may link this computer and to which server; server texts made
// one line.
#include <gtest/gtest.h>

#include "fakes.hpp"

namespace zm::pairing {
namespace {

using testing::D;

// Runs origins through serverForOrigin against one configuration, then takes the developer server
// away and tries a developer origin again.
TEST(ServerForOrigin, CabinetPagesAndDeveloperOrigins) {
  zm::testing::TempDir dir;
  config::Config cfg(dir / "config.json", {});
  cfg.Update([](config::Data& d) {
    d.ExtraOrigins = {"http://localhost:5173/", "http://127.0.0.1:4000"};
    d.DevServer = "http://127.0.0.1:8080//";
  });
  struct Case {
    std::string origin;
    std::optional<OriginServer> want;  // nullopt: refused
  };
  // The host label picks the server: lk gives api, stage12 gives api.stage12. Matching is exact,
  // so a port is refused even when it is the default 443, as are plain http, upper case, a
  // trailing dot or slash, and look-alike names. Developer origins must match with their port:
  // 5173 passes, 5174 does not.
  const std::vector<Case> cases = {
      {"https://lk." + D, OriginServer{"https://api." + D, "lk." + D, false}},
      {"https://stage." + D, OriginServer{"https://api.stage." + D, "stage." + D, false}},
      {"https://stage12." + D, OriginServer{"https://api.stage12." + D, "stage12." + D, false}},
      {"http://localhost:5173", OriginServer{"http://127.0.0.1:8080", "localhost:5173", true}},
      {"http://127.0.0.1:4000", OriginServer{"http://127.0.0.1:8080", "127.0.0.1:4000", true}},
      {"https://lk." + D + ":8443", std::nullopt},
      {"https://lk." + D + ":443", std::nullopt},
      {"https://lk." + D + ":", std::nullopt},
      {"http://lk." + D, std::nullopt},
      {"https://lk." + D + ".evil.com", std::nullopt},
      {"https://evil-lk." + D, std::nullopt},
      {"https://lk-" + D, std::nullopt},
      {"https://stagex." + D, std::nullopt},
      {"https://" + D, std::nullopt},
      {"https://lk." + D + ".", std::nullopt},
      {"https://LK." + D, std::nullopt},
      {"https://lk." + D + "/", std::nullopt},
      {"https://user@lk." + D, std::nullopt},
      {"https://lk." + D + "?x=1", std::nullopt},
      {"http://localhost:5174", std::nullopt},
      {"null", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    auto got = serverForOrigin(cfg, c.origin);
    if (!c.want) {
      // A refused origin leaves no value to compare, so the loop moves on once the error kind is
      // checked.
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(ErrOriginRefused));
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Server, c.want->Server);
    EXPECT_EQ(got->Host, c.want->Host);
    EXPECT_EQ(got->DevPage, c.want->DevPage);
  }

  // A developer origin without a developer server links nowhere.
  cfg.Update([](config::Data& d) { d.DevServer.clear(); });
  auto refused = serverForOrigin(cfg, "http://localhost:5173");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrOriginRefused));
}

TEST(OneLine, ServerTextsShownOnOneLine) {
  struct Case {
    std::string in, want;
  };
  // A run of blanks, controls and invisible characters becomes one blank, and the ends are
  // trimmed. The leading U+202E thus vanishes, while U+202C and the blank after it give one. The
  // explicit length 3 keeps the NUL inside the string, and the split after \x7f keeps the "c" out
  // of the hex escape.
  const std::vector<Case> cases = {
      {"ООО «Ромашка»", "ООО «Ромашка»"},
      {"ООО\n«Ромашка»\t", "ООО «Ромашка»"},
      {"  a \r\n\v\f b  ", "a b"},
      {"\u202Eакмашор\u202C ООО", "акмашор ООО"},            // bidi override and pop
      {"a\u200Fb\u2066c\u2069", "a b c"},                     // marks and isolates
      {"ИНН\u00A0770\u2028123\u2029", "ИНН 770 123"},         // no-break space, line and paragraph separators
      {"x\u200By\uFEFFz\u00ADw", "x y z w"},                  // invisible format characters
      {std::string("a\0b", 3) + "\x7f" + "c\u0085d", "a b c d"},
      {"\t\n ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(oneLine(c.in), c.want) << c.in;

  // Each line is 13 bytes in UTF-8, six two-byte letters and the break, so 1300 bytes go in and
  // 1299 come out. Long text is flattened without being shortened.
  std::string kilobyte;
  for (int i = 0; i < 100; ++i) kilobyte += "строка\n";
  std::string flat = oneLine(kilobyte);
  EXPECT_EQ(flat.find('\n'), std::string::npos);
  EXPECT_EQ(flat.size(), kilobyte.size() - 1);  // every break a blank, the last one trimmed
}

}  // namespace
}  // namespace zm::pairing
