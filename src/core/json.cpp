/*
 * Parses JSON text into Boost.JSON values, writes values back as text and reads them into C++
 * types with errors in the program's own wording. Parsed text has its invalid UTF-8 replaced
 * before it is handed out, and the writer guards against such bytes again for values built in
 * code. The typed readers treat null as absent and leave the target as it was, so a caller's
 * preset defaults survive.
 */
#include "core/json.hpp"

#include <algorithm>

#include <charconv>
#include <cmath>
#include <limits>

#include <boost/json/parse.hpp>

#include "core/utf8.hpp"

namespace zm::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD

// Each invalid sequence replaced by U+FFFD, as the server's own tools read text.
std::string repairUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  for (size_t i = 0; i < s.size();) {
    auto [n, valid] = UTF8At(s, i);
    out += valid ? s.substr(i, n) : kReplacement;
    i += n;
  }
  return out;
}

// Walks the tree in place, repairing strings, array items, object values and object keys.
void repairText(Value& v) {
  if (auto* str = v.if_string()) {
    if (!ValidUTF8(*str)) *str = repairUTF8(*str);
  } else if (auto* a = v.if_array()) {
    for (auto& item : *a) repairText(item);
  } else if (auto* o = v.if_object()) {
    bool keysValid = true;
    for (auto& kv : *o) {
      repairText(kv.value());
      keysValid = keysValid && ValidUTF8(kv.key());
    }
    // Keys cannot be changed in place, so the object is rebuilt below only when one of them is
    // invalid. The values are already repaired by now.
    if (keysValid) return;
    // Uses the same storage as the original, which lets the move assignment take over the contents
    // instead of copying them.
    Object fixed(o->storage());
    // Two broken keys may repair to the same text; the later value then replaces the earlier one.
    for (auto& kv : *o) fixed[repairUTF8(kv.key())] = std::move(kv.value());
    *o = std::move(fixed);
  }
}

// Writes a quoted string, copying valid multi-byte sequences whole and escaping what JSON or an
// embedding page would misread.
void writeString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      auto [n, valid] = UTF8At(s, i);
      if (!valid) {
        // Written as an ASCII escape, so the output stays valid UTF-8 whatever the input held.
        out += "\\ufffd";
        i += n;
        continue;
      }
      std::string_view seq = s.substr(i, n);
      // U+2028 and U+2029 break JavaScript string literals.
      if (seq == "\u2028" || seq == "\u2029")
        out += seq == "\u2028" ? "\\u2028" : "\\u2029";
      else
        out += seq;
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

void writeDouble(std::string& out, double d) {
  // JSON has no form for NaN or infinity, so they are written as 0.
  if (!std::isfinite(d)) {
    out += '0';
    return;
  }
  char buf[64];
  double a = std::fabs(d);
  // Plain notation covers zero and magnitudes from 1e-6 up to, but not including, 1e21. This also
  // bounds the length of the fixed form, so it fits the buffer.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  // Without a precision to_chars gives the shortest text that reads back to the same double. A
  // whole value such as 5.0 comes out as "5" and is parsed later as an integer.
  auto res = std::to_chars(buf, buf + sizeof buf, d, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  if (exp) {
    // e-07 → e-7, as the usual shortest form writes it.
    size_t e = s.find('e');
    // The exponent has a sign and at least two digits: "1e-07" splits into "1", "-" and "07", and
    // loses its leading zero to become "1e-7".
    std::string mant(s.substr(0, e));
    char sign = s[e + 1];
    std::string_view digits = s.substr(e + 2);
    while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
    out += mant;
    out += 'e';
    out += sign;
    out += digits;
    return;
  }
  out += s;
}

void newline(std::string& out, int indent, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(indent * depth), ' ');
}

// Recurses through the value. An indent of 0 gives compact text without line breaks or spaces;
// otherwise depth sets the left margin of each nested line.
void writeValue(std::string& out, const Value& v, int indent, int depth) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: out += std::to_string(v.get_int64()); break;
    case boost::json::kind::uint64: out += std::to_string(v.get_uint64()); break;
    case boost::json::kind::double_: writeDouble(out, v.get_double()); break;
    case boost::json::kind::string: writeString(out, v.get_string()); break;
    case boost::json::kind::array: {
      const auto& a = v.get_array();
      out += '[';
      for (size_t i = 0; i < a.size(); ++i) {
        if (i) out += ',';
        if (indent) newline(out, indent, depth + 1);
        writeValue(out, a[i], indent, depth + 1);
      }
      // The closing bracket gets its own line only when there are items, so an empty array stays
      // "[]" even when indented.
      if (indent && !a.empty()) newline(out, indent, depth);
      out += ']';
      break;
    }
    case boost::json::kind::object: {
      const auto& o = v.get_object();
      out += '{';
      bool first = true;
      for (const auto& kv : o) {
        if (!first) out += ',';
        first = false;
        if (indent) newline(out, indent, depth + 1);
        writeString(out, kv.key());
        out += indent ? ": " : ":";
        writeValue(out, kv.value(), indent, depth + 1);
      }
      if (indent && !o.empty()) newline(out, indent, depth);
      out += '}';
      break;
    }
  }
}

// The three number kinds share one name, since the difference between them means nothing to a
// reader of the message.
std::string_view kindName(const Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "логическое значение";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "число";
    case boost::json::kind::string: return "строка";
    case boost::json::kind::array: return "список";
    case boost::json::kind::object: return "объект";
  }
  return "значение";
}

// Stores an integer only if it fits Int, otherwise fails and leaves out unchanged. Doubles are
// refused even when whole, so 5.0 in the text is a type error.
template <class Int>
Result<void> readInt(const Value& v, Int& out, std::string_view expected) {
  if (v.is_null()) return Ok();
  if (v.is_int64()) {
    int64_t x = v.get_int64();
    if (x < std::numeric_limits<Int>::min() || x > std::numeric_limits<Int>::max())
      return Fail(Errorf("число {} вне допустимого диапазона", x));
    out = static_cast<Int>(x);
    return Ok();
  }
  // The parser uses this kind for numbers above the int64 range, but a value built in code may
  // hold a small one, so the range is still checked.
  if (v.is_uint64()) {
    uint64_t x = v.get_uint64();
    if (x > static_cast<uint64_t>(std::numeric_limits<Int>::max()))
      return Fail(Errorf("число {} вне допустимого диапазона", x));
    out = static_cast<Int>(x);
    return Ok();
  }
  return Fail(TypeError(v, expected));
}

}  // namespace

// Starts at depth 0, so the outermost brackets stand at the left margin.
std::string Write(const Value& v, int indent) {
  std::string out;
  writeValue(out, v, indent, 0);
  return out;
}

namespace {

// The parser's reasons in the words the rest of the program speaks.
std::string_view parseReason(const boost::system::error_code& ec) {
  using boost::json::error;
  if (ec == error::syntax) return "ошибка в записи";
  if (ec == error::extra_data) return "лишний текст после значения";
  if (ec == error::incomplete) return "текст оборвался";
  if (ec == error::exponent_overflow) return "слишком большое число";
  if (ec == error::too_deep) return "слишком глубокая вложенность";
  if (ec == error::illegal_leading_surrogate || ec == error::illegal_trailing_surrogate ||
      ec == error::expected_hex_digit || ec == error::expected_utf16_escape)
    return "неверная запись символа \\u";
  if (ec == error::object_too_large || ec == error::array_too_large || ec == error::key_too_large ||
      ec == error::string_too_large)
    return "слишком большое значение";
  // An empty reason makes Parse fall back to the library's own message.
  return "";
}

}  // namespace

Result<Value> Parse(std::string_view text) {
  boost::system::error_code ec;
  // One bad byte must not cost the whole answer (a poll's jobs with it).
  boost::json::parse_options opts;
  opts.allow_invalid_utf8 = true;
  Value v = boost::json::parse(text, ec, {}, opts);
  if (ec) {
    std::string_view reason = parseReason(ec);
    return Fail(reason.empty() ? Errorf("неверный JSON [{}]", ec.message()) : Errorf("неверный JSON: {}", reason));
  }
  // Must follow the lenient parse: it lets invalid bytes through, and callers expect valid text.
  repairText(v);
  return v;
}

Error TypeError(const Value& v, std::string_view expected) {
  return Errorf("ожидалось: {}, получено: {}", expected, kindName(v));
}

Result<void> Read(const Value& v, std::string& out) {
  if (v.is_null()) return Ok();
  if (!v.is_string()) return Fail(TypeError(v, "строка"));
  // Copies by length, so a string with an embedded zero byte is kept whole.
  out.assign(v.get_string().data(), v.get_string().size());
  return Ok();
}

Result<void> Read(const Value& v, bool& out) {
  if (v.is_null()) return Ok();
  if (!v.is_bool()) return Fail(TypeError(v, "логическое значение"));
  out = v.get_bool();
  return Ok();
}

Result<void> Read(const Value& v, int& out) { return readInt(v, out, "целое число"); }
Result<void> Read(const Value& v, int64_t& out) { return readInt(v, out, "целое число"); }

// Takes integers too, because whole numbers are parsed as such. Beyond 2^53 the conversion may
// round.
Result<void> Read(const Value& v, double& out) {
  if (v.is_null()) return Ok();
  if (v.is_double()) out = v.get_double();
  else if (v.is_int64()) out = static_cast<double>(v.get_int64());
  else if (v.is_uint64()) out = static_cast<double>(v.get_uint64());
  else return Fail(TypeError(v, "число"));
  return Ok();
}

// Null passes as an object without fields and is no error. Otherwise obj_ points into v, so v must
// outlive the reader.
ObjectReader::ObjectReader(const Value& v) {
  if (v.is_null()) return;
  obj_ = v.if_object();
  if (!obj_) err_ = TypeError(v, "объект");
}

// Reports the stored error, so a caller can read its fields in a row and check once at the end.
Result<void> ObjectReader::Finish() const {
  if (err_) return Fail(*err_);
  return Ok();
}

std::string ObjectReader::fieldName(std::string_view key) { return fmt::format("поле «{}»", key); }

// Orders the top-level keys by byte value, so "B" comes before "a"; nested objects keep their
// order. Boost.JSON objects iterate in insertion order, which is why refilling a new one is enough
// for Write to follow it.
Object Sorted(Object o) {
  std::vector<std::pair<std::string, Value>> items;
  items.reserve(o.size());
  for (auto& kv : o) items.emplace_back(std::string(kv.key()), std::move(kv.value()));
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Object sorted;
  for (auto& [k, v] : items) sorted[k] = std::move(v);
  return sorted;
}

// Keeps a missing list apart from an empty one: null against [].
Value StringList(const std::optional<std::vector<std::string>>& list) {
  if (!list) return nullptr;
  return StringList(*list);
}

Value StringList(const std::vector<std::string>& list) {
  Array a;
  a.reserve(list.size());
  for (const auto& s : list) a.emplace_back(s);
  return a;
}

}  // namespace zm::json
