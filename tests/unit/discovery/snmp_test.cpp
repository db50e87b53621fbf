/*
 * Checks the SNMP side of discovery: the bytes of the request, the BER coding beneath it, the
 * parsing of answers, and what is concluded from a parsed answer. Two captured datagrams show real
 * traffic, while small builders nest BER elements from the inside out, so a test can damage one
 * part and keep the rest well formed. The parser gets the datagram together with the request id it
 * must answer, and yields either an identity or a failure. That identity then goes to isPrinter
 * and model.
 */
#include <gtest/gtest.h>

#include "core/encoding.hpp"
#include "discovery/identify.hpp"
#include "discovery/snmp.hpp"

namespace zm::discovery {
namespace {

// Spaces are dropped before decoding, so expected bytes can be written in groups. EXPECT is used
// because ASSERT returns from the function without a value, which a helper that returns Bytes
// can't do.
Bytes hex(std::string_view text) {
  std::string compact;
  for (char c : text)
    if (c != ' ') compact += c;
  auto raw = HexDecode(compact);
  EXPECT_TRUE(raw);
  return Bytes(raw->begin(), raw->end());
}

std::string hexOf(const Bytes& b) { return HexEncode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())); }

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Answers of Debian's snmpd to the request for id 12 34 56 78: the first
// with hrDeviceType.1 overridden as a printer, the second without it
// (noSuchInstance).
const Bytes kAgentAnswer = hex(
    "3081b902010104067075626c6963a281ab02041234567802010002010030819c303306082b0601020101010004275a6562726120546563"
    "686e6f6c6f67696573205a5443205a443432312d323033647069205a504c301506082b0601020101020006092b06010401d31201013018"
    "060b2b0601020119030201020106092b06010201190301053034060b2b0601020119030201030104255a65627261205a443432312d3230"
    "33647069205a504c2056657273696f6e205638342e3230");
const Bytes kNoSuchInstance = hex(
    "3081b002010104067075626c6963a281a2020412345678020100020100308193303306082b0601020101010004275a6562726120546563"
    "686e6f6c6f67696573205a5443205a443432312d323033647069205a504c301506082b0601020101020006092b06010401d3120101300f"
    "060b2b0601020119030201020181003034060b2b0601020119030201030104255a65627261205a443432312d323033647069205a504c20"
    "56657273696f6e205638342e3230");

// A GetResponse for id with the given bindings, in short-form lengths.
Bytes tlv(uint8_t tag, const Bytes& content) {
  // One length byte holds at most 127 here: from 128 on, its top bit would announce a long-form
  // length. The messages built below stay under that, and a larger one needs another length
  // encoding. For example, octets("x") becomes 04 01 78.
  Bytes out{tag, static_cast<uint8_t>(content.size())};
  out.insert(out.end(), content.begin(), content.end());
  return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes binding(std::string_view oid, Bytes value) { return tlv(0x30, cat({berOID(oid), value})); }
// Wraps the bindings in the order of an SNMP message: version, community, then the PDU with id,
// error status, error index and the binding list. The version value 1 stands for SNMPv2c. Tag 0xA2
// marks a GetResponse, and passing another tag changes only the kind of PDU.
Bytes response(uint32_t id, std::initializer_list<Bytes> bindings, uint8_t pduTag = 0xA2) {
  Bytes pdu = cat({berInt(id), berInt(0), berInt(0), tlv(0x30, cat(bindings))});
  return tlv(0x30, cat({berInt(1), tlv(0x04, text("public")), tlv(pduTag, pdu)}));
}
Bytes octets(std::string_view s) { return tlv(0x04, text(s)); }

TEST(SNMPRequest, IsByteExact) {
  // The four names asked for are sysDescr, sysObjectID, hrDeviceType and hrDeviceDescr, each
  // paired with a NULL value (05 00), as a GetRequest carries no values.
  EXPECT_EQ(buildSNMPGet(0x12345678),
            hex("30 59 02 01 01 04 06 70 75 62 6c 69 63 a0 4c 02 04 12 34 56 78 02 01 00 02 01 00 30 3e 30 0c 06 08 2b "
                "06 01 02 01 01 01 00 05 00 30 0c 06 08 2b 06 01 02 01 01 02 00 05 00 30 0f 06 0b 2b 06 01 02 01 19 03 "
                "02 01 02 01 05 00 30 0f 06 0b 2b 06 01 02 01 19 03 02 01 03 01 05 00"));
  // A smaller id shortens the id element and the three lengths around it.
  Bytes small = buildSNMPGet(5);
  // Id 5 is coded as 02 01 05 instead of 02 04 12 34 56 78, three bytes less. The message shrinks
  // from 91 to 88 bytes, the outer length from 0x59 to 0x56 and the PDU length from 0x4c to 0x49.
  EXPECT_EQ(small.size(), 88u);
  EXPECT_EQ(Bytes(small.begin(), small.begin() + 18), hex("30 56 02 01 01 04 06 70 75 62 6c 69 63 a0 49 02 01 05"));
}

TEST(BER, Integers) {
  // BER integers are two's complement in the fewest bytes, so the cases sit where the length
  // changes. 128 needs a leading 00, because 80 alone means -128, and -129 no longer fits one
  // byte. 0x80000000 takes five bytes for the same reason as 128.
  const std::pair<int64_t, std::string> cases[] = {
      {0, "020100"},           {1, "020101"},     {127, "02017f"},     {128, "02020080"},
      {-1, "0201ff"},          {-128, "020180"},  {-129, "0202ff7f"},  {0x7fffffff, "02047fffffff"},
      {0x80000000, "020500" "80000000"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(hexOf(berInt(v)), want) << v;
}

TEST(BER, ObjectIdentifiersBothWays) {
  // The first two arcs share a byte, 1 × 40 + 3 = 0x2b. Arc 10642 is 83 × 128 + 18, so it becomes
  // d3 12, with the top bit set on each group but the last.
  EXPECT_EQ(hexOf(berOID("1.3.6.1.4.1.10642.1.1")), "06092b06010401d3120101");
  // The last OID covers the limits: 2.39 packs into 2 × 40 + 39 = 119, which must not be split as
  // if the first arc were 1, and 4294967295 needs five groups of seven bits.
  for (std::string oid : {"1.3.6.1.2.1.25.3.1.5", "1.3.6.1.4.1.10642.1.1", "2.39.4294967295.0"}) {
    Bytes e = berOID(oid);
    // berToOID takes the content alone, so the tag and the single length byte are skipped.
    EXPECT_EQ(berToOID(std::span(e).subspan(2)), oid);
  }
  EXPECT_EQ(berToOID({}), "");
  // An arc whose last group never ends is left out.
  EXPECT_EQ(berToOID(hex("2b0681")), "1.3.6");
}

TEST(BER, NextElementNeverReadsPastItsInput) {
  // The inputs stop before the tag, before or inside the length, or before the content ends. 3080
  // uses the indefinite length, 3083000001 claims one byte and has none, and 3003aabb claims three
  // bytes and has two.
  for (std::string_view bad : {"", "30", "3080", "3083000001", "3081", "308201", "3003aabb", "3081ff00", "308200ff00"}) {
    EXPECT_FALSE(berNext(hex(bad))) << bad;
  }
  // 82 says that two length bytes follow, 00 03, so the content is the three letters and the final
  // ff is left as rest.
  Bytes longForm = hex("04820003616263ff");
  auto e = berNext(longForm);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->tag, 0x04);
  EXPECT_EQ(e->content.size(), 3u);
  EXPECT_EQ(e->rest.size(), 1u);
}

TEST(SNMPResponse, ReadsWhatARealAgentSends) {
  // The answer has two descriptions: sysDescr is "Zebra Technologies ZTC ZD421-203dpi ZPL",
  // hrDeviceDescr the text expected here. model then takes off the "Version V84.20" part.
  auto id = parseSNMPResponse(kAgentAnswer, 0x12345678);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->description, "Zebra ZD421-203dpi ZPL Version V84.20");  // hrDeviceDescr wins
  EXPECT_EQ(id->objectID, "1.3.6.1.4.1.10642.1.1");
  EXPECT_EQ(id->deviceType, "1.3.6.1.2.1.25.3.1.5");
  EXPECT_TRUE(isPrinter(*id));
  EXPECT_EQ(model(*id), "Zebra ZD421-203dpi ZPL");

  // A no-such-instance value is ignored; the other bindings still count.
  auto partial = parseSNMPResponse(kNoSuchInstance, 0x12345678);
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->deviceType, "");
  EXPECT_EQ(partial->objectID, "1.3.6.1.4.1.10642.1.1");
}

TEST(SNMPResponse, RejectsAnotherRequestOrKind) {
  EXPECT_FALSE(parseSNMPResponse(kAgentAnswer, 0x12345679));
  EXPECT_FALSE(parseSNMPResponse(response(7, {binding("1.3.6.1.2.1.1.1.0", octets("x"))}, 0xA0), 7));
  // The same message as above with the GetResponse tag is accepted, which shows that the tag alone
  // caused the refusal.
  EXPECT_TRUE(parseSNMPResponse(response(7, {binding("1.3.6.1.2.1.1.1.0", octets("x"))}), 7));
}

TEST(SNMPResponse, EveryCutOrDamagedAnswerIsAnError) {
  // The outer length counts the whole message, so each shorter prefix is incomplete. The loop
  // stops before the full size, which parses.
  for (size_t n = 0; n < kAgentAnswer.size(); ++n) {
    EXPECT_FALSE(parseSNMPResponse(std::span(kAgentAnswer).first(n), 0x12345678)) << n;
  }
  const Bytes sysDescr = binding("1.3.6.1.2.1.1.1.0", octets("x"));
  // Where a case carries an id, it is meant to match the 1 asked for below, so a mismatch doesn't
  // hide the damage under test. The nine-byte id is eight zero bytes and 01, numerically still 1:
  // its length must be what fails it.
  const Bytes bad[] = {
      // A binding whose name is not an OID, and one without a value.
      response(1, {sysDescr, tlv(0x30, cat({octets("1.3"), octets("x")}))}),
      response(1, {tlv(0x30, berOID("1.3.6.1.2.1.1.1.0"))}),
      // Something other than a binding in the list.
      response(1, {sysDescr, octets("x")}),
      // A request id of nine bytes, and of none.
      tlv(0x30, cat({berInt(1), octets("public"), tlv(0xA2, cat({hex("0209000000000000000001"), berInt(0), berInt(0), tlv(0x30, {})}))})),
      tlv(0x30, cat({berInt(1), octets("public"), tlv(0xA2, cat({hex("0200"), berInt(0), berInt(0), tlv(0x30, {})}))})),
      // The version missing.
      tlv(0x30, cat({octets("public"), tlv(0xA2, cat({berInt(1), berInt(0), berInt(0), tlv(0x30, {})}))})),
      // A length that claims more than the datagram holds.
      hex("3082ffff020101"),
      // Sequences nested deep where the version belongs.
      [] {
        Bytes b = berInt(1);
        // Each turn adds two bytes, so 40 levels around a three-byte integer make 83 bytes, still
        // within what tlv can express.
        for (int i = 0; i < 40; ++i) b = tlv(0x30, b);
        return b;
      }(),
  };
  for (const auto& b : bad) EXPECT_FALSE(parseSNMPResponse(b, 1)) << hexOf(b);
  // A value nested deep is only skipped over.
  Bytes deep = octets("x");
  for (int i = 0; i < 20; ++i) deep = tlv(0x30, deep);
  auto id = parseSNMPResponse(response(1, {sysDescr, binding("1.3.6.1.2.1.25.3.2.1.3.1", deep)}), 1);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->description, "x");
}

TEST(SNMPResponse, DescriptionFromTheFirstCleanLine) {
  // Builds an answer with sysDescr and, when given, hrDeviceDescr, and returns the description
  // parsed from it. The values are wrapped by tlv directly, so they may hold arbitrary bytes.
  auto descr = [](Bytes sys, std::optional<Bytes> hr = std::nullopt) {
    Bytes b = hr ? response(3, {binding("1.3.6.1.2.1.1.1.0", tlv(0x04, sys)), binding("1.3.6.1.2.1.25.3.2.1.3.1", tlv(0x04, *hr))})
                 : response(3, {binding("1.3.6.1.2.1.1.1.0", tlv(0x04, sys))});
    auto id = parseSNMPResponse(b, 3);
    EXPECT_TRUE(id);
    return id ? id->description : "";
  };
  EXPECT_EQ(descr(text("TSC TE200\r\nsecond line")), "TSC TE200");
  EXPECT_EQ(descr(text("  Godex G500 \r\r")), "Godex G500");
  // hrDeviceDescr wins when it says something.
  EXPECT_EQ(descr(text("Linux box"), text("HP LaserJet Pro M404dn")), "HP LaserJet Pro M404dn");
  // After cleaning, this hrDeviceDescr is blank, so sysDescr is used instead.
  EXPECT_EQ(descr(text("Linux box"), text(" \x01 ")), "Linux box");
  // Invalid UTF-8 and control characters are dropped, letters are kept.
  EXPECT_EQ(descr(text("Zeb\xffra\x07 \xd0\x90\x7f")), "Zebra А");
  // The literals are split because a hex escape takes in every hex digit after it: without the
  // break, the A of Argox would join \xa0.
  EXPECT_EQ(descr(text("\xc2\xa0" "Argox\xe3\x80\x80")), "Argox");  // NBSP and ideographic space trimmed
}

TEST(SNMPResponse, DescriptionIsCutAtEightyLetters) {
  std::string cyrillic;
  for (int i = 0; i < 100; ++i) cyrillic += "Ж";
  auto clean = cleanDescription(text(cyrillic));
  // The limit counts letters, not bytes. Cutting at 80 bytes would leave only 40 of these.
  EXPECT_EQ(clean.size(), 160u);  // 80 letters of two bytes
  // The cut after 80 letters keeps the 79 a's and the space, and that space must go too.
  std::string spaced = std::string(79, 'a') + " " + std::string(20, 'b');
  EXPECT_EQ(cleanDescription(text(spaced)), std::string(79, 'a'));  // trimmed again after the cut
}

TEST(SNMPIdentity, PrinterAndModel) {
  struct Case {
    snmpIdentity id;
    bool printer;
    std::string model;
  };
  // The fields are description, object ID and device type, and any one of them can make a printer:
  // a known name, an object ID under 10642, or the device type ending in 3.1.5. model is judged
  // separately. Generic descriptions such as "Network Printer" give an empty model, while "Linux
  // router 5.10" keeps its text although it is no printer.
  const Case cases[] = {
      {{"Zebra ZD421", "", ""}, true, "Zebra ZD421"},
      {{"HP LaserJet Pro M404dn", "", "1.3.6.1.2.1.25.3.1.5"}, true, "HP LaserJet Pro M404dn"},
      {{"Something", "1.3.6.1.4.1.10642.1.1", ""}, true, "Something"},
      {{"TSC TE200 Version 1.2", "", ""}, true, "TSC TE200"},
      {{"Linux router 5.10", "1.3.6.1.4.1.8072.3.2.10", "1.3.6.1.2.1.25.3.1.4"}, false, "Linux router 5.10"},
      {{"Network Printer", "", "1.3.6.1.2.1.25.3.1.5"}, true, ""},
      {{"label printer xyz", "", "1.3.6.1.2.1.25.3.1.5"}, true, ""},
      {{"PrintServer 3", "", "1.3.6.1.2.1.25.3.1.5"}, true, ""},
      {{"unknown device", "", "1.3.6.1.2.1.25.3.1.5"}, true, ""},
      {{"", "", "1.3.6.1.2.1.25.3.1.5"}, true, ""},
      {{"Printers Inc box", "", ""}, false, "Printers Inc box"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isPrinter(c.id), c.printer) << c.id.description;
    EXPECT_EQ(model(c.id), c.model) << c.id.description;
  }
}

}  // namespace
}  // namespace zm::discovery
