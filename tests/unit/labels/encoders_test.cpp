/*
 * Compares the print jobs for TSPL, ZPL and EZPL with exact text and bytes, and tests the ZPL
 * compression helpers on their own. Most header tests change one setting of the default profile
 * and look for the resulting command within the job. Bitmap tests use rasters small enough to work
 * out by hand, with the leftmost dot in the top bit of each byte. The larger inputs are built
 * around the limits where an encoder switches form or cuts a row.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include "core/encoding.hpp"
#include "labels/encoders.hpp"
#include "scan.hpp"

namespace zm::labels {
namespace {

using testing::FromArt;

// Two rows of ten dots: the spare bits of each row show up when inverted.
Raster small() { return FromArt({"#........#", "...#......"}); }

// Starts from a fresh default profile each time, so cases can't affect one another. The parameter
// is a plain function pointer, so the lambdas passed in can't capture anything.
config::Profile with(void (*change)(config::Profile&)) {
  config::Profile p = config::DefaultProfile();
  change(p);
  return p;
}

// A change to the default profile and a piece of the header it must give.
struct SettingCase {
  void (*change)(config::Profile&);
  // Matched anywhere in the job, so the line breaks belong in it: without the closing one, "^PR2"
  // would also match a longer number.
  const char* want;
};

TEST(TrimNumber, TwoDecimalsWithoutTrailingZeros) {
  // Rounding comes before trimming: 0.004 becomes 0.00 and then "0", 24.999 becomes 25.00 and then
  // "25". The zeros of 300 stand before the decimal point and must stay.
  const std::pair<double, const char*> cases[] = {{58, "58"}, {2.5, "2.5"}, {0, "0"}, {57.25, "57.25"},
                                                  {0.004, "0"}, {0.1, "0.1"}, {300, "300"}, {24.999, "25"}};
  for (auto [x, want] : cases) EXPECT_EQ(trimNumber(x), want) << x;
}

TEST(EncodeTSPL, SetupBitmapInvertedAndPrint) {
  // In BITMAP the two 2s are bytes per row and rows. A 0 bit prints black in TSPL, so 80 40 and 10
  // 00 are sent as 7f bf and ef ff, and the unused bits go out as 1, which is white.
  EXPECT_EQ(encodeTSPL(small(), config::DefaultProfile(), 1),
            std::string("SIZE 58 mm,30 mm\r\nGAP 2 mm,0 mm\r\nDIRECTION 1,0\r\nREFERENCE 0,0\r\nDENSITY 8\r\nSPEED 4\r\nCLS\r\n"
                        "BITMAP 0,0,2,2,0,\x7f\xbf\xef\xff\r\nPRINT 1,1\r\n"));
  const config::Profile p = with([](config::Profile& p) {
    p.LabelWidthMm = 57.5, p.GapMm = 0, p.Direction = 0, p.Darkness = 15, p.Speed = 2;
  });
  // A copy count of 0 still prints one label, as the closing PRINT 1,1 shows.
  const std::string job = encodeTSPL(small(), p, 0);
  EXPECT_TRUE(job.starts_with("SIZE 57.5 mm,30 mm\r\nGAP 0 mm,0 mm\r\nDIRECTION 0,0\r\nREFERENCE 0,0\r\nDENSITY 15\r\nSPEED 2\r\n"));
  EXPECT_TRUE(job.ends_with("\r\nPRINT 1,1\r\n"));
  EXPECT_TRUE(encodeTSPL(small(), p, 3).ends_with("\r\nPRINT 1,3\r\n"));
}

TEST(EncodeZPL, HeaderGraphicAndFooter) {
  // ^GFA gives the byte total twice, then the bytes per row, then the rows in hex. A 1 bit is
  // black in ZPL, so nothing is inverted.
  EXPECT_EQ(encodeZPL(small(), config::DefaultProfile(), 1),
            "^XA\n^PW10\n^LL2\n^LH0,0\n^MNY\n^PON\n~SD16\n^PR4\n^FO0,0^GFA,4,4,2,80401000^FS\n^PQ1\n^XZ\n");
  // Darkness is doubled and written with two digits: 15 gives 30, 7 gives 14 and 0 gives 00. Speed
  // is held within 2 to 14, a zero gap selects continuous media, and direction 0 turns the print
  // upside down.
  const SettingCase cases[] = {
      {[](config::Profile& p) { p.Darkness = 15; }, "\n~SD30\n"},
      {[](config::Profile& p) { p.Darkness = 7; }, "\n~SD14\n"},
      {[](config::Profile& p) { p.Darkness = 0; }, "\n~SD00\n"},
      {[](config::Profile& p) { p.Speed = 1; }, "\n^PR2\n"},
      {[](config::Profile& p) { p.Speed = 15; }, "\n^PR14\n"},
      {[](config::Profile& p) { p.GapMm = 0; }, "\n^MNN\n"},
      {[](config::Profile& p) { p.Direction = 0; }, "\n^POI\n"},
  };
  for (const auto& c : cases) EXPECT_NE(encodeZPL(small(), with(c.change), 1).find(c.want), std::string::npos) << c.want;
  EXPECT_TRUE(encodeZPL(small(), config::DefaultProfile(), 4).ends_with("^FS\n^PQ4\n^XZ\n"));
}

TEST(ZPLCount, Letters) {
  // Capitals G to Y count 1 to 19 and small letters g to z count 20 to 400 in steps of 20. The
  // letters add up, largest first: 45 is h (40) and K (5), 421 is z, g and G, and 800 needs z
  // twice.
  const std::pair<int, const char*> cases[] = {{0, ""},     {1, "G"},      {2, "H"},     {19, "Y"},   {20, "g"},
                                               {21, "gG"},  {39, "gY"},    {40, "h"},    {45, "hK"},  {120, "l"},
                                               {400, "z"},  {419, "zY"},  {421, "zgG"}, {800, "zz"}, {801, "zzG"}};
  for (auto [k, want] : cases) {
    std::string b;
    writeZPLCount(b, k);
    EXPECT_EQ(b, want) << k;
  }
}

TEST(ZPLASCII, RowsRunsAndFills) {
  const std::string ff60 = std::string(60, '\xff') + std::string(4, '\0');
  // Counts refer to hex digits, not bytes: 60 bytes of ff are 120 F digits, written lF. A comma
  // fills the rest of the row with zeros, and a colon repeats the row before. Literals with zero
  // bytes are given an explicit length, since they would otherwise end at the first one.
  const struct {
    std::string packed;
    int rowBytes;
    const char* want;
  } cases[] = {
      {ff60, 64, "lF,"},
      {ff60 + ff60, 64, "lF,:"},
      {std::string("\xab\x00\xab\x00\x00\x00\x00\x00", 8), 2, "AB,:,:"},
      {"\x12\x34", 2, "1234"},
      {std::string("\xff\xff\x0f", 3), 3, "JF0F"},
      {std::string("\x10\x00\x00", 3), 3, "1,"},
      {std::string("\x00\x00\x00\x01", 4), 2, ",I01"},  // an all-zero row, then one not like it
  };
  for (const auto& c : cases) EXPECT_EQ(zplASCII(c.packed, c.rowBytes), c.want) << c.want;
}

TEST(ZPLZ64, ZlibBase64AndChecksum) {
  for (auto [text, crc] : {std::pair<const char*, uint16_t>{"123456789", 0x31C3}, {"A", 0x58E5}, {"", 0}})
    EXPECT_EQ(crc16XModem(text), crc) << text;

  std::string packed;
  for (int i = 0; i < 3000; ++i) packed += static_cast<char>(i % 7 == 0 ? 0xF0 : 0);
  const std::string z = zplZ64(packed);
  ASSERT_TRUE(z.starts_with(":Z64:"));
  // Base64 has no colon, so the last one separates the data from the checksum. The checksum covers
  // the Base64 text, not the bytes it encodes.
  const size_t colon = z.rfind(':');
  const std::string b64 = z.substr(5, colon - 5);
  EXPECT_EQ(z.substr(colon + 1), fmt::format("{:04X}", crc16XModem(b64)));
  auto deflated = Base64Decode(b64);
  ASSERT_TRUE(deflated);
  EXPECT_EQ(static_cast<uint8_t>((*deflated)[1]), 0xDA);  // zlib header of level 9
  std::string back(packed.size(), '\0');
  // uncompress takes the room in the output buffer through n and writes the resulting size back to
  // it.
  uLongf n = back.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(back.data()), &n, reinterpret_cast<const Bytef*>(deflated->data()),
                       deflated->size()),
            Z_OK);
  EXPECT_EQ(back, packed);
}

std::string upperHex(std::string_view bytes) {
  std::string s = HexEncode(bytes);
  // HexEncode gives lower case, while the ZPL data is compared in upper case. The cast matters
  // because toupper is undefined for negative char values.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(ZPLGraphicData, CompressionChoiceAtTheJobBound) {
  const int rowBytes = 100;
  // Rows that differ from their neighbours and have no runs: ASCII saves nothing.
  std::string dense;
  for (int y = 0; y < 200; ++y) dense += std::string(rowBytes, y % 2 ? '\xa5' : '\x5a');
  // One short mark per row, the same on every row: ASCII is tiny.
  std::string sparse;
  for (int y = 0; y < 200; ++y) sparse += "\xff" + std::string(rowBytes - 1, '\0');
  // Both lengths must stay under the 65000 bound, as the subtractions below are unsigned and would
  // wrap. The dense data takes 2 × 20000 = 40000 digits.
  const size_t d2 = 2 * dense.size(), ascii = zplASCII(sparse, rowBytes).size();
  enum Form { plain, compressedASCII, z64 };
  // rest is the size of the job around the data. Plain is kept up to a total of 64999. From 65000
  // on, and only if asked, ASCII is taken when it brings the total below the bound, otherwise Z64.
  const struct {
    const std::string* packed;
    size_t rest;
    bool compress;
    Form want;
  } cases[] = {
      {&dense, 64999 - d2, true, plain},
      {&dense, 65000 - d2, true, z64},  // ASCII is as long as plain
      {&dense, 65000 - d2, false, plain},
      {&dense, 200000, false, plain},
      {&sparse, 65000 - ascii - 1, true, compressedASCII},
      {&sparse, 65000 - ascii, true, z64},
  };
  for (const auto& c : cases) {
    const std::string got = zplGraphicData(*c.packed, rowBytes, c.rest, c.compress);
    switch (c.want) {
      case plain: EXPECT_EQ(got, upperHex(*c.packed)) << c.rest; break;
      case compressedASCII: EXPECT_EQ(got, zplASCII(*c.packed, rowBytes)) << c.rest; break;
      case z64: EXPECT_EQ(got, zplZ64(*c.packed)) << c.rest; break;
    }
  }
}

TEST(EncodeZPL, LargeLabelIsCompressedOnlyWhenAsked) {
  Raster r(800, 400);
  r.StrokeRect(10, 10, 780, 380, 4);
  config::Profile p = config::DefaultProfile();
  const std::string plainJob = encodeZPL(r, p, 1);
  ASSERT_GE(plainJob.size(), 65000u);
  // The searched text is 21 characters long, so data points at the first hex digit. The raster has
  // 100 bytes × 400 rows, so the hex alone is 80000 characters.
  const size_t data = plainJob.find("^GFA,40000,40000,100,") + 21;
  EXPECT_EQ(plainJob.substr(data, plainJob.find("^FS") - data), upperHex(r.Packed(false)));
  p.CompressLarge = true;
  const std::string job = encodeZPL(r, p, 1);
  EXPECT_LT(job.size(), 65000u);
  EXPECT_NE(job.find("^GFA,40000,40000,100," + zplASCII(r.Packed(false), 100) + "^FS"), std::string::npos);
}

TEST(EncodeEZPL, Header) {
  // Millimetres become whole numbers, with halves going up: 2.5 gives 3 and 25.5 gives 26. A gap
  // that rounds to 0 takes the form with a third field. Darkness 0 to 15 lands on 0 to 19, so the
  // default 8 gives 10, and speed is held within 2 to 7.
  const SettingCase cases[] = {
      {[](config::Profile& p) { p.GapMm = 2.4; }, "^Q30,2\r\n^W58\r\n^H10\r\n^S4\r\n^P1\r\n^R0\r\n~G\r\n"},
      {[](config::Profile& p) { p.GapMm = 0.4; }, "^Q30,0,0\r\n"},
      {[](config::Profile& p) { p.GapMm = 2.5; }, "^Q30,3\r\n"},
      {[](config::Profile& p) { p.Darkness = 15; }, "^H19\r\n"},
      {[](config::Profile& p) { p.Darkness = 0; }, "^H00\r\n"},
      {[](config::Profile& p) { p.Speed = 1; }, "^S2\r\n"},
      {[](config::Profile& p) { p.Speed = 15; }, "^S7\r\n"},
      {[](config::Profile& p) { p.LabelWidthMm = 40.5, p.LabelHeightMm = 25.5; }, "^Q26,2\r\n^W41\r\n"},
  };
  for (const auto& c : cases) EXPECT_NE(encodeEZPL(small(), with(c.change), 1).find(c.want), std::string::npos) << c.want;
  EXPECT_NE(encodeEZPL(small(), config::DefaultProfile(), 0).find("^P1\r\n"), std::string::npos);
  EXPECT_NE(encodeEZPL(small(), config::DefaultProfile(), 2).find("^P2\r\n"), std::string::npos);
}

std::string ezplRows(const Raster& r, int direction) {
  config::Profile p = config::DefaultProfile();
  p.Direction = direction;
  const std::string job = encodeEZPL(r, p, 1);
  // Returns what follows the ~G line: the rows and the closing E line.
  return job.substr(job.find("~G\r\n") + 4);
}

TEST(EncodeEZPL, RowsAsIsOrTurnedHalfWay) {
  const Raster r = FromArt({"##.......#", "...#......"});
  // A row is G, its byte count, the data and a line break. The length 15 is two rows of six bytes
  // plus three for the end, needed because of the zero byte.
  EXPECT_EQ(ezplRows(r, 1), std::string("G\x02\xc0\x40\r\nG\x02\x10\x00\r\nE\r\n", 15));
  // Turned: bottom row first, every row mirrored.
  EXPECT_EQ(ezplRows(r, 0), std::string("G\x02\x02\x00\r\nG\x02\x80\xc0\r\nE\r\n", 15));
}

TEST(EncodeEZPL, RowsAreCutAt255Bytes) {
  Raster r(2050, 1);
  // 2050 dots need 257 bytes, but the count is a single byte, so only the first 2040 dots are
  // sent. Dots 2039 and 2040 stand on either side of that cut.
  for (int x : {0, 2039, 2040, 2049}) r.Set(x, 0);
  std::string asIs = "G\xff" + std::string(255, '\0') + "\r\nE\r\n";
  asIs[2] = '\x80', asIs[2 + 254] = '\x01';
  EXPECT_EQ(ezplRows(r, 1), asIs);
  // Mirroring uses the full width before the cut, so x becomes 2049 − x: the right end survives
  // and dot 0 is lost.
  std::string turned = "G\xff" + std::string(255, '\0') + "\r\nE\r\n";
  turned[2] = '\x80', turned[3] = '\x60';  // dots 2049, 2040 and 2039 at 0, 9 and 10
  EXPECT_EQ(ezplRows(r, 0), turned);
}

}  // namespace
}  // namespace zm::labels
