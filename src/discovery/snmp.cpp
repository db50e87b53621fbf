/*
 * Builds one SNMP request and turns a matching reply into an identity, keeping nothing between
 * calls. Writing goes from the inside out, because an element's length precedes its content and so
 * the content must be finished first. Reading goes from the outside in: berNext checks a length
 * and slices the input, and expect adds a tag check and moves the caller's position forward. The
 * slices point into the datagram, which must stay alive during parsing; the strings returned are
 * copies. A failure at any level makes the whole parse return nothing.
 */
#include "discovery/snmp.hpp"

#include <optional>

#include "core/utf8.hpp"

namespace zm::discovery {
namespace {

constexpr uint8_t kInteger = 0x02, kOctetString = 0x04, kNull = 0x05, kOID = 0x06, kSequence = 0x30;
constexpr uint8_t kGetRequest = 0xA0, kGetResponse = 0xA2;

constexpr std::string_view kSysDescr = "1.3.6.1.2.1.1.1.0";
constexpr std::string_view kSysObjectID = "1.3.6.1.2.1.1.2.0";
constexpr std::string_view kDeviceType = "1.3.6.1.2.1.25.3.2.1.2.1";
constexpr std::string_view kDeviceDescr = "1.3.6.1.2.1.25.3.2.1.3.1";

// Below 128 the length is one byte; above that, 0x81 or 0x82 says how many length bytes follow.
// 300 becomes 82 01 2C. n must stay below 65536, as two bytes are the most written.
void appendLength(Bytes& out, size_t n) {
  if (n < 128) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 256) {
    out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(n));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  }
}

Bytes element(uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  appendLength(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The next element, which must carry tag.
std::optional<berElement> expect(std::span<const uint8_t>& b, uint8_t tag) {
  // On failure b keeps its position; it moves past the element only when the tag matches.
  auto e = berNext(b);
  if (!e || e->tag != tag) return std::nullopt;
  b = e->rest;
  return *e;
}

std::optional<int64_t> signedNumber(std::span<const uint8_t> c) {
  if (c.empty() || c.size() > 8) return std::nullopt;
  // Starting from all ones extends the sign of a negative number: FF gives -1, while 00 80 gives
  // 128.
  uint64_t v = c[0] & 0x80 ? ~uint64_t{0} : 0;
  for (uint8_t byte : c) v = v << 8 | byte;
  return static_cast<int64_t>(v);
}

// The values found in the bindings; false when one is malformed.
struct Found {
  std::string sysDescr, hrDescr, objectID, deviceType;
};

// An object that is not asked for, or a value of another type, such as the marker a device sends
// for an object it lacks, is passed over and its field stays empty. Only broken structure returns
// false.
bool readBinding(std::span<const uint8_t> binding, Found& f) {
  auto name = expect(binding, kOID);
  if (!name) return false;
  auto value = berNext(binding);
  if (!value) return false;
  std::string oid = berToOID(name->content);
  if (oid == kSysDescr && value->tag == kOctetString) f.sysDescr = cleanDescription(value->content);
  else if (oid == kSysObjectID && value->tag == kOID) f.objectID = berToOID(value->content);
  else if (oid == kDeviceType && value->tag == kOID) f.deviceType = berToOID(value->content);
  else if (oid == kDeviceDescr && value->tag == kOctetString) f.hrDescr = cleanDescription(value->content);
  return true;
}

// The code point of a valid sequence.
char32_t codePoint(std::string_view seq) {
  auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(seq[k])); };
  switch (seq.size()) {
    case 1: return b(0);
    case 2: return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    case 3: return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    default: return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
  }
}

// Unicode white space, as the usual trimming functions know it.
bool isSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Pairs the original bytes with their code point, so that trimming and the length limit work on
// characters and never split a sequence. The view is valid only while the source text lives.
struct Letter {
  std::string_view bytes;
  char32_t cp;
};

void trim(std::vector<Letter>& text) {
  size_t b = 0;
  while (b < text.size() && isSpace(text[b].cp)) ++b;
  size_t e = text.size();
  while (e > b && isSpace(text[e - 1].cp)) --e;
  // The tail goes first, because erasing the front would shift e. For text that is all white space
  // e stops at b, and the second erase removes everything.
  text.erase(text.begin() + static_cast<ptrdiff_t>(e), text.end());
  text.erase(text.begin(), text.begin() + static_cast<ptrdiff_t>(b));
}

}  // namespace

Bytes berInt(int64_t v) {
  Bytes content;
  // Fewest bytes that keep the sign: drop a leading byte while the next one
  // carries the same sign bit.
  for (int shift = 56; shift >= 0; shift -= 8) content.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> shift));
  // Stops with at least one byte left, so 0 is written as 00. 128 keeps a leading zero, 00 80,
  // because 80 alone would read as -128.
  size_t skip = 0;
  while (skip + 1 < content.size() && ((content[skip] == 0x00 && !(content[skip + 1] & 0x80)) ||
                                       (content[skip] == 0xFF && (content[skip + 1] & 0x80))))
    ++skip;
  content.erase(content.begin(), content.begin() + static_cast<ptrdiff_t>(skip));
  return element(kInteger, content);
}

// Expects only digits and dots. The loop runs one step past the end so that the last arc is stored
// too.
Bytes berOID(std::string_view dotted) {
  std::vector<uint64_t> arcs;
  uint64_t v = 0;
  for (size_t i = 0; i <= dotted.size(); ++i) {
    if (i == dotted.size() || dotted[i] == '.') {
      arcs.push_back(v);
      v = 0;
    } else {
      v = v * 10 + static_cast<uint64_t>(dotted[i] - '0');
    }
  }
  arcs.resize(std::max<size_t>(arcs.size(), 2));
  // The first two arcs share one byte: 1.3 becomes 40 + 3 = 43, or 0x2B.
  Bytes content{static_cast<uint8_t>(40 * arcs[0] + arcs[1])};
  for (size_t i = 2; i < arcs.size(); ++i) {
    uint8_t groups[10];
    int n = 0;
    uint64_t a = arcs[i];
    // Splits the arc into 7-bit groups, lowest first, then writes them in reverse with the top bit
    // set on all but the last: 200 becomes 81 48. Ten groups hold any 64-bit value, and the do
    // loop gives 0 its one byte.
    do {
      groups[n++] = static_cast<uint8_t>(a & 0x7F);
      a >>= 7;
    } while (a);
    while (n-- > 0) content.push_back(static_cast<uint8_t>(groups[n] | (n ? 0x80 : 0)));
  }
  return element(kOID, content);
}

std::optional<berElement> berNext(std::span<const uint8_t> b) {
  if (b.size() < 2) return std::nullopt;
  size_t length = b[1], header = 2;
  // The long form is read with one or two length bytes: 82 01 2C makes the header 4 bytes and the
  // length 300. Other forms, including the indefinite 0x80, are rejected.
  if (length == 0x81 || length == 0x82) {
    size_t n = length & 0x7F;
    if (b.size() < 2 + n) return std::nullopt;
    length = n == 1 ? b[2] : size_t{b[2]} << 8 | b[3];
    header += n;
  } else if (length >= 0x80) {
    return std::nullopt;
  }
  // The checks above ensure that header does not exceed b.size(), so the subtraction cannot wrap.
  if (length > b.size() - header) return std::nullopt;
  return berElement{b[0], b.subspan(header, length), b.subspan(header + length)};
}

std::string berToOID(std::span<const uint8_t> content) {
  if (content.empty()) return "";
  std::string out = std::to_string(content[0] / 40) + "." + std::to_string(content[0] % 40);
  uint64_t v = 0;
  for (uint8_t byte : content.subspan(1)) {
    v = v << 7 | (byte & 0x7F);
    // A set top bit means the arc continues, so 81 48 yields 200 after the second byte. An arc cut
    // off by the end of the content is not written.
    if (byte & 0x80) continue;
    out += '.';
    out += std::to_string(v);
    v = 0;
  }
  return out;
}

std::string cleanDescription(std::span<const uint8_t> bytes) {
  std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::vector<Letter> text;
  for (size_t i = 0; i < s.size();) {
    auto [n, valid] = UTF8At(s, i);
    std::string_view seq = s.substr(i, n);
    i += n;
    // Invalid bytes are dropped without a replacement character, as are most control characters
    // below: a tab between two words joins them.
    if (!valid) continue;
    char32_t cp = codePoint(seq);
    if (cp == '\n') break;  // the first line only
    if (cp == '\r' || (cp >= 0x20 && cp != 0x7F)) text.push_back({seq, cp});
  }
  while (!text.empty() && text.back().cp == '\r') text.pop_back();
  trim(text);
  // The limit counts code points, so 80 Cyrillic letters take 160 bytes. The cut may fall just
  // after a space, hence the second trim.
  if (text.size() > 80) {
    text.resize(80);
    trim(text);
  }
  std::string out;
  for (const auto& l : text) out += l.bytes;
  return out;
}

Bytes buildSNMPGet(uint32_t requestID) {
  Bytes bindings;
  for (auto oid : {kSysDescr, kSysObjectID, kDeviceType, kDeviceDescr}) {
    // Each object is sent with a NULL in the place where the reply carries its value.
    Bytes binding = concat({berOID(oid), Bytes{kNull, 0x00}});
    auto b = element(kSequence, binding);
    bindings.insert(bindings.end(), b.begin(), b.end());
  }
  Bytes pdu = concat({berInt(requestID), berInt(0), berInt(0), element(kSequence, bindings)});
  // The - 1 leaves out the literal's terminating zero byte, which would otherwise become part of
  // the community.
  Bytes community(std::begin("public"), std::end("public") - 1);
  // Version 2c is encoded as the number 1.
  Bytes message = concat({berInt(1), element(kOctetString, community), element(kGetRequest, pdu)});
  return element(kSequence, message);
}

std::optional<snmpIdentity> parseSNMPResponse(std::span<const uint8_t> datagram, uint32_t requestID) {
  auto outer = expect(datagram, kSequence);
  if (!outer) return std::nullopt;
  std::span<const uint8_t> msg = outer->content;
  std::optional<berElement> pdu;
  if (!expect(msg, kInteger) || !expect(msg, kOctetString) || !(pdu = expect(msg, kGetResponse)))
    return std::nullopt;
  std::span<const uint8_t> body = pdu->content;
  auto id = expect(body, kInteger);
  if (!id) return std::nullopt;
  auto number = signedNumber(id->content);
  // Compared as 64-bit values, so an id of 2^31 or more matches the positive form berInt writes. A
  // late reply to another request ends here.
  if (!number || *number != int64_t{requestID}) return std::nullopt;
  for (int skipped = 0; skipped < 2; ++skipped) {  // error-status, error-index
    auto e = berNext(body);
    if (!e) return std::nullopt;
    body = e->rest;
  }
  auto bindings = expect(body, kSequence);
  if (!bindings) return std::nullopt;
  Found f;
  // Each successful expect consumes at least the two header bytes, so the loop ends. One malformed
  // binding discards the values already found.
  for (std::span<const uint8_t> list = bindings->content; !list.empty();) {
    auto binding = expect(list, kSequence);
    if (!binding || !readBinding(binding->content, f)) return std::nullopt;
  }
  // The device's own description is preferred, and the system description serves when it is
  // missing or was cleaned to nothing.
  return snmpIdentity{f.hrDescr.empty() ? f.sysDescr : f.hrDescr, f.objectID, f.deviceType};
}

}  // namespace zm::discovery
