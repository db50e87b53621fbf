/*
 * Checks hex and the two Base64 alphabets in both directions: encoders against fixed vectors,
 * decoders also against text they must refuse. A refused text gives a false result, so only good
 * input is dereferenced.
 */
#include "core/encoding.hpp"

#include <gtest/gtest.h>

namespace zm {
namespace {

TEST(Encoding, HexRoundTrip) {
  // The explicit length keeps the leading zero byte; built from the literal alone, the string
  // would end there.
  EXPECT_EQ(HexEncode(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  EXPECT_EQ(*HexDecode("0001ABff"), std::string("\x00\x01\xab\xff", 4));
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
}

TEST(Encoding, Base64Vectors) {
  struct Case {
    std::string plain, std, url;
  };
  // RFC 4648 vectors plus bytes that differ between the two alphabets.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.std) << c.plain;
    EXPECT_EQ(Base64URLEncode(c.plain), c.url) << c.plain;
    EXPECT_EQ(*Base64Decode(c.std), c.plain) << c.std;
    EXPECT_EQ(*Base64URLDecode(c.url), c.plain) << c.url;
  }
}

TEST(Encoding, Base64RejectsMalformed) {
  // "Zh==" has correct padding but stray bits: h is 33 (100001), and its low four bits must be
  // zero.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v!", "Zg==Zg==", "-_-_", "Zh=="})
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  for (const char* bad : {"Zg==", "+/+/", "Z"}) EXPECT_FALSE(Base64URLDecode(bad)) << bad;
  // Line breaks inside the text are skipped.
  EXPECT_EQ(*Base64Decode("Zm9v\r\nYmFy"), "foobar");
}

}  // namespace
}  // namespace zm
