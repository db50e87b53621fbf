/*
 * Feeds byte streams to the frame cutters of four scale protocols and checks the checksums behind
 * them. A table pairs each input with the frame that should come out and the offset from which
 * bytes must be kept for the next read; one loop runs the whole table. Separate tests pin sums to
 * literal values and check the search for a POS2 answer.
 */
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "scales/frames.hpp"

namespace zm::scales {
namespace {

using namespace testing;

using Cutter = Cut (*)(std::span<const uint8_t>);

struct CutCase {
  const char* name;
  Cutter cut;
  Bytes input;
  Bytes frame;  // empty: none found
  size_t rest;  // where the kept bytes start
};

Bytes casN() { return casFrame('W', 'N', casStateData({})); }
Bytes massaKWeight() { return massaKFrame(B({0x24, 0x10, 0x27, 0, 0, 1, 1, 0, 0})); }

std::vector<CutCase> cutCases() {
  Bytes cas = casN();
  Bytes casBig = B({'W', 'N', 0, 0, 0, 0, ',', 0x5A, 0x02, ':'});  // length 602
  Bytes mk = massaKWeight();
  Bytes mert = mertechFrame(0x41, 0, mertechWeight(1, 0, 1));
  Bytes cl = cl5000Answer("45F04", "W=3E8.w=3");
  // With a frame found, rest is its end: 3 noise bytes and a 43-byte CAS frame give 46. Without
  // one, rest is where a frame may yet begin: of 12 noise bytes the first 3 go and 9 stay, one
  // short of the ten bytes up to the colon.
  return {
      {"cas: noise before a frame", casCut, B("xyz") + cas, cas, 3 + cas.size()},
      {"cas: half a frame waits from its start", casCut, B("xy") + Bytes(cas.begin(), cas.begin() + 20), {}, 2},
      {"cas: length over 601 is no start", casCut, casBig + Bytes(700, 0), {}, casBig.size() + 700 - 9},
      {"cas: a short tail is kept", casCut, B("abcdefghijkl"), {}, 3},
      {"cl5000: a stray line is dropped whole", cl5000Cut, B("hello, scale\r\n"), {}, 14},
      {"cl5000: an error frame", cl5000Cut, B("zzR45:E03\nW"), B("R45:E03\n"), 10},
      {"cl5000: a data frame after noise", cl5000Cut, B("R4x") + cl, cl, 3 + cl.size()},
      {"cl5000: lower-case digits", cl5000Cut, B("W4aF0b,0cL001:xx"), B("W4aF0b,0cL001:xx"), 16},
      {"cl5000: a prefix cut short waits", cl5000Cut, B("..W45F0"), {}, 2},
      {"cl5000: a fifth digit is no start", cl5000Cut, B("W45F04,12345L000:") + B({0}), {}, 18},
      {"cl5000: data still coming waits", cl5000Cut, Bytes(cl.begin(), cl.end() - 2), {}, 0},
      {"massa-k: garbage, bad checksum, then a frame", massaKCut,
       B("\x01\x02") + massaKFrame(B({0x24, 1, 2, 3, 4, 1, 1, 0, 0}), true) + mk, mk, 2 + 16 + mk.size()},
      {"massa-k: length 0 is noise", massaKCut, B({0xF8, 0x55, 0xCE, 0, 0}) + mk, mk, 5 + mk.size()},
      {"massa-k: length 300 is noise", massaKCut, B({0xF8, 0x55, 0xCE, 0x2C, 0x01, 9, 9}), {}, 3},
      {"massa-k: a frame cut short waits", massaKCut, B("ab") + Bytes(mk.begin(), mk.end() - 1), {}, 2},
      {"mertech: length 4 is noise", mertechCut, B({4, 0, 0, 0, 2, 2, 0xFF, 0x41}) + mert, mert, 8 + mert.size()},
      {"mertech: length over 65536 is noise", mertechCut, B({1, 0, 1, 0, 2, 0, 0, 0, 0, 0}), {}, 2},
      {"mertech: a frame cut short waits", mertechCut, B("?") + Bytes(mert.begin(), mert.end() - 3), {}, 1},
  };
}

TEST(Frames, Cutters) {
  for (const auto& c : cutCases()) {
    SCOPED_TRACE(c.name);
    Cut cut = c.cut(c.input);
    // ASSERT ends the test on a mismatch, because begin and end are read on the strength of found.
    ASSERT_EQ(cut.found, !c.frame.empty());
    if (cut.found) {
      EXPECT_EQ(Bytes(c.input.begin() + cut.begin, c.input.begin() + cut.end), c.frame);
    }
    EXPECT_EQ(cut.rest, c.rest);
  }
}

// The frame builders take their sums from the code under test, so the cutter cases alone would
// miss a sum that is wrong on both sides; the literal bytes here would not.
TEST(Frames, Checksums) {
  // A request carries no data, so its sum is always A0.
  EXPECT_EQ(casFrame('R', 'N', {}), B({0x52, 0x4E, 0, 0, 0, 0, 0x2C, 0, 0, 0x3A, 0x3A, 0xA0, 0x0D}));
  Bytes one = B({0x23});
  EXPECT_EQ(massaKChecksum(one), 0x23);
  EXPECT_EQ(massaKChecksum(B({0x24, 0x10, 0x27, 0, 0, 1, 1, 0, 0})), 0xF9C4);
}

TEST(Frames, POS2) {
  Bytes answer = B({0x02, 0x0B, ':', '1', '2', '3', '4', '5', '6', '7', '8', '9', '0'});
  uint8_t x = 0;
  // The sum starts after the leading 0x02, so 0x0B is part of it.
  for (size_t i = 1; i < answer.size(); ++i) x ^= answer[i];
  EXPECT_TRUE(pos2Find(B("noise") + answer + B({x})));
  EXPECT_FALSE(pos2Find(answer + B({x ^ 0xFF})));
  // Without its sum byte the answer is incomplete.
  EXPECT_FALSE(pos2Find(answer));
}

}  // namespace
}  // namespace zm::scales
