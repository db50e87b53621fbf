/*
 * Checks how raw bytes from a network device become a model name, a vendor and a Device entry.
 * Replies go through one of two parsers, which return nothing when the text does not look like a
 * model. The hardware address gives the vendor, and that in turn decides the query, the name
 * prefix and the printer language.
 */
#include <gtest/gtest.h>

#include "discovery/identify.hpp"

namespace zm::discovery {
namespace {

using namespace std::string_view_literals;

// The name is cut at the first control character and trimmed. The literal with NULs needs the sv
// suffix, as a plain one would end at its first NUL. The last row has 41 characters and is refused
// for its length.
TEST(ModelReply, PlausibleModelsOnly) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"TE200\r", "TE200"},
      {"\0\0 TTP-244 Pro \0\r\nrest"sv, "TTP-244 Pro"},
      {"ALPHA-3R\n", "ALPHA-3R"},
      {"DA210", "DA210"},
      {"HTTP/1.1 400 Bad Request\r\n", std::nullopt},
      {"SSH-2.0-OpenSSH_9.2\r\n", std::nullopt},
      {"Printer\r", std::nullopt},                          // no digit
      {"te200\r", std::nullopt},                            // not a capital first
      {"\x06", std::nullopt},
      {"", std::nullopt},
      {"A1234567890123456789012345678901234567890\r", std::nullopt},  // too long
  };
  for (const auto& [reply, want] : cases) EXPECT_EQ(parseModelReply(reply), want) << reply;
}

// The third field is dots per millimetre: 8 gives 203 dpi and 12 gives 300. It is added only for
// these values and only if the name does not state a dpi already, so 6 leaves GK420d as it is.
TEST(ModelReply, ZebraHostIdentification) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"\x02ZD421,V84.20.18Z,8,8192KB\x03\r\n", "ZD421, 203 dpi"},
      {"\x02ZT410,V75.19.15Z,12,4096KB\x03", "ZT410, 300 dpi"},
      {"\x02ZD421-300dpi,V84.20.18Z,12,8192KB\x03", "ZD421-300dpi"},
      {"\x02GK420d,V61.17.16Z,6,512KB\x03", "GK420d"},
      {"\x02ZD421,84.20.18Z,8,8192KB\x03", std::nullopt},  // no V-version
      {"\x02ZD421,V84\x03", std::nullopt},
      {"\x02zd421,V84,8\x03", std::nullopt},
  };
  for (const auto& [reply, want] : cases) EXPECT_EQ(parseZebraReply(reply), want) << reply;
}

TEST(Vendors, ByTheFirstHalfOfTheHardwareAddress) {
  const std::vector<uint8_t> tsc = {0x00, 0x1B, 0x82, 1, 2, 3};
  auto v = vendorByMAC(tsc);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->name, "TSC");
  EXPECT_EQ(v->query, "~!T");
  // A vendor can be known and still have an empty query, unlike an unknown vendor, which falls
  // back to the default query below.
  EXPECT_EQ(vendorByMAC(std::vector<uint8_t>{0x00, 0x1D, 0x9A, 1, 2, 3})->query, "");
  EXPECT_FALSE(vendorByMAC(std::vector<uint8_t>{0x00, 0x1B, 0x82, 1, 2, 3, 4, 5}));  // not 6 bytes
  EXPECT_FALSE(vendorByMAC(std::vector<uint8_t>{0x02, 0x1B, 0x82, 1, 2, 3}));
  EXPECT_EQ(queryFor(std::nullopt).query, "~!T");
}

// The vendor's name goes in front unless the model already starts with it, ignoring case. An empty
// model stays empty.
TEST(Vendors, ModelNamesAndLanguages) {
  auto zebra = vendorByMAC(std::vector<uint8_t>{0x00, 0x07, 0x4D, 1, 2, 3});
  auto tsc = vendorByMAC(std::vector<uint8_t>{0x00, 0x1B, 0x82, 1, 2, 3});
  EXPECT_EQ(modelName("ZD421", zebra), "Zebra ZD421");
  EXPECT_EQ(modelName("zebra ZD421", zebra), "zebra ZD421");
  EXPECT_EQ(modelName("ZD421", std::nullopt), "ZD421");
  EXPECT_EQ(modelName("", zebra), "");

  // This model's resolution is unknown, so the language comes from the vendor, with tspl when
  // there is none.
  Device unknownDPI = modelDevice("10.0.0.7", 9100, "ALPHA-3R", tsc);
  EXPECT_EQ(unknownDPI.Model, "TSC ALPHA-3R");
  EXPECT_EQ(unknownDPI.Detail, "ответил на запрос модели");
  EXPECT_TRUE(unknownDPI.Label);
  EXPECT_EQ(unknownDPI.Language, "tspl");
  EXPECT_EQ(modelDevice("10.0.0.7", 9100, "ZT410", zebra).Language, "zpl");
  EXPECT_EQ(modelDevice("10.0.0.7", 9100, "X1", std::nullopt).Language, "tspl");
  // A known resolution leaves the language to the registry.
  EXPECT_EQ(modelDevice("10.0.0.7", 9100, "TE200", tsc).Language, "");
}

TEST(Quote, EscapesWhatIsNotPrintable) {
  EXPECT_EQ(quote("TE200\r\n"), R"("TE200\r\n")");
  // The literal is split after \x02 because the following "a" is a hex digit and would be read as
  // part of the escape.
  EXPECT_EQ(quote("\x02" "a\"b\\\xff"), R"("\x02a\"b\\\xff")");
  EXPECT_EQ(quote("Весы"), "\"Весы\"");
}

}  // namespace
}  // namespace zm::discovery
