// Telling a label printer from anything else at an open printing port, and a
// scale by the protocol probes of its ports.
#include <algorithm>
#include <array>
#include <map>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <re2/re2.h>

#include "core/spawn_on.hpp"
#include "core/utf8.hpp"
#include "discovery/identify.hpp"
#include "printer/classify.hpp"
#include "scales/probes.hpp"

namespace asio = boost::asio;

namespace zm::discovery {
namespace {

// Keyed by the first three bytes of the hardware address. A row with a query needs a parser too:
// askModel calls the parser unchecked, and its callers skip it only when the query is empty.
const std::map<std::array<uint8_t, 3>, labelVendor>& vendors() {
  static const std::map<std::array<uint8_t, 3>, labelVendor> table = {
      {{0x00, 0x1D, 0x9A}, {"Godex", "ezpl", "", nullptr}},
      {{0x78, 0x5F, 0x4C}, {"Argox", "zpl", "", nullptr}},
      {{0x00, 0x1B, 0x82}, {"TSC", "tspl", "~!T", parseModelReply}},
      {{0x00, 0x07, 0x4D}, {"Zebra", "zpl", "~HI", parseZebraReply}},
  };
  return table;
}

struct ReplyPatterns {
  // A capital letter and 1 to 38 more characters, so 2 to 39 in all.
  RE2 modelShape{R"(^[A-Z][A-Za-z0-9 /+._-]{1,38}$)"};
  RE2 otherProtocol{R"(^(HTTP|SSH|FTP|SMTP|RTSP|SIP)\b)"};
};

const ReplyPatterns& replyPatterns() {
  static const ReplyPatterns p;
  return p;
}

bool hasDigit(std::string_view s) { return s.find_first_of("0123456789") != std::string_view::npos; }

// The digit keeps out plain words: "Ready" has the right shape but is refused, while "TTP-245"
// passes.
bool plausibleModel(const std::string& m) { return RE2::FullMatch(m, replyPatterns().modelShape) && hasDigit(m); }

// Cuts the characters of set from both ends; a text made only of them gives an empty view. The
// result points into s and must not outlive it.
std::string_view trimAny(std::string_view s, std::string_view set) {
  size_t b = s.find_first_not_of(set);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(set) - b + 1);
}

constexpr std::string_view kWhite = " \t\n\v\f\r";

// Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 text pass through
// unchanged.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

printer::Info classified(const std::string& name) {
  printer::Info info;
  info.Name = name;
  return printer::Classify(info);
}

}  // namespace

// Only six-byte addresses are looked up, which also keeps the three indexes below in range.
std::optional<labelVendor> vendorByMAC(std::span<const uint8_t> mac) {
  if (mac.size() != 6) return std::nullopt;
  auto it = vendors().find({mac[0], mac[1], mac[2]});
  if (it == vendors().end()) return std::nullopt;
  return it->second;
}

// With no known maker the query of the TSC row is tried. A known maker with an empty query keeps
// it empty, which tells the callers not to ask.
labelVendor queryFor(const std::optional<labelVendor>& v) {
  if (v) return *v;
  return {"", "", "~!T", parseModelReply};
}

// Takes the first line of the reply as the model, so "TTP-245C\r\n" gives "TTP-245C". Both line
// ends count, and zero bytes and blanks around the name are dropped. An empty first line gives
// nullopt.
std::optional<std::string> parseModelReply(std::string_view reply) {
  std::string text(reply);
  std::replace(text.begin(), text.end(), '\r', '\n');
  std::string_view line = text;
  line = line.substr(0, line.find('\n'));
  line = trimAny(line, std::string_view("\0", 1));
  std::string m(trimAny(line, kWhite));
  // The shape alone would let a server's greeting through: "HTTP/1.1 400 Bad Request" starts with
  // a capital and has digits, so it is refused by its protocol name.
  if (!plausibleModel(m) || RE2::PartialMatch(m, replyPatterns().otherProtocol)) return std::nullopt;
  return m;
}

// Reads a comma-separated reply: the model, a version starting with V, then a number that selects
// the resolution. "GK420d,V61.17,8,2104KB" becomes "GK420d, 203 dpi".
std::optional<std::string> parseZebraReply(std::string_view reply) {
  static const std::map<std::string, std::string, std::less<>> dpmm = {
      {"8", "203 dpi"}, {"12", "300 dpi"}, {"24", "600 dpi"}};
  // The length is given because the set holds a zero byte, where a plain C string would end and
  // lose the space after it.
  std::string_view body = trimAny(reply, std::string_view("\x02\x03\r\n\0 ", 6));
  std::vector<std::string_view> fields;
  for (size_t start = 0;;) {
    size_t comma = body.find(',', start);
    fields.push_back(body.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (fields.size() < 3 || !fields[1].starts_with("V")) return std::nullopt;
  std::string m(trimAny(fields[0], kWhite));
  if (!plausibleModel(m)) return std::nullopt;
  auto dots = dpmm.find(fields[2]);
  // A name that already tells its resolution, such as "ZT410-300dpi", is kept as it is, and so is
  // one whose third field is not in the table.
  if (dots != dpmm.end() && lower(m).find("dpi") == std::string::npos) return m + ", " + dots->second;
  return m;
}

// Puts the maker in front unless the name already starts with it in any letter case: "GK420d"
// becomes "Zebra GK420d", "ZEBRA GK420d" stays.
std::string modelName(const std::string& m, const std::optional<labelVendor>& v) {
  if (m.empty() || !v) return m;
  if (!upper(m).starts_with(upper(v->name))) return v->name + " " + m;
  return m;
}

Device modelDevice(const std::string& addr, int port, const std::string& m, const std::optional<labelVendor>& v) {
  Device d{.Host = addr, .Port = port, .Model = modelName(m, v), .Detail = "ответил на запрос модели", .Label = true};
  // With a known resolution the registry's own classification picks the
  // language once the printer is added.
  if (classified(d.Model).GuessedDPI == 0) d.Language = v ? v->language : "tspl";
  return d;
}

// Whole UTF-8 characters are copied as they are, while control bytes and bytes that are not valid
// UTF-8 become \x and two hex digits, so a reply of raw bytes stays on one log line: byte 0x02 is
// written \x02.
std::string quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto [n, valid] = UTF8At(s, i);
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (valid && n > 1) {
      out += s.substr(i, n);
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
        if (c < 0x20 || c >= 0x7F) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  return out + "\"";
}

// Goes from the surest evidence to the weakest: the SNMP identity, the device's answer to a model
// query, then the maker found by hardware address. The first that succeeds is reported and ends
// the check. An address whose port does not open leaves no trace in the result.
asio::awaitable<void> scanRun::checkPrinter(ip::address_v4 a, std::shared_ptr<const Identities> ids, int attempts) {
  const std::string addr = a.to_string();
  const int port = s->PrinterPort;
  if (isKnown(addr, port)) co_return;  // reported from the known list
  auto opening = open(addr, port, attempts);
  SocketPtr conn = co_await std::move(opening);
  if (!conn) co_return;
  std::optional<snmpIdentity> id;
  if (auto it = ids->find(a); it != ids->end()) id = it->second;
  // Looked up after the connect, which may have put the host's hardware address into the neighbour
  // table.
  auto vendor = vendorAt(*s, a);
  if (id && isPrinter(*id)) {
    auto info = classified(id->description);
    // An ordinary printer is reported as well, with Label false.
    report({.Host = addr, .Port = port, .Model = modelName(model(*id), vendor), .Detail = "ответил по SNMP",
            .Label = info.IsLabel || info.GuessedDPI != 0});
    co_return;
  }
  labelVendor q = queryFor(vendor);
  // A device that told SNMP it is something else is not asked: the query
  // could come out of it as a stray print.
  if (!q.query.empty() && (vendor || !id)) {
    auto asking = askModel(s, ctx, conn, addr, q);
    auto m = co_await std::move(asking);
    if (m) {
      report(modelDevice(addr, port, *m, vendor));
      co_return;
    }
  }
  if (vendor) {
    report({.Host = addr, .Port = port, .Model = vendor->name + ", принтер этикеток", .Detail = "определён по MAC-адресу",
            .Label = true, .Language = vendor->language});
    co_return;
  }
  // The port is open but nothing told what the device is, so the address is listed as silent
  // instead of being dropped.
  change([&](Result& r) { r.Silent.push_back(addr); });
}

// Tries the four scale ports at once, then runs the protocol probe of each open one in turn. An
// open port alone proves nothing: only a probe that answers leads to a report.
asio::awaitable<void> scanRun::checkScales(ip::address_v4 a, int attempts) {
  const std::string addr = a.to_string();
  // A known host is skipped whatever its port, unlike in checkPrinter, where the port must match
  // too.
  for (const auto& k : known)
    if (k.Host == addr) co_return;
  const std::array<int, 4> ports = {s->CASPort, s->MertechPort, s->POS2Port, s->MassaKPort};
  auto open = std::make_shared<std::array<bool, 4>>();
  taskSet tests;
  auto ex = co_await asio::this_coro::executor;
  for (size_t i = 0; i < ports.size(); ++i) {
    // The lambda captures nothing and takes all it needs as parameters, which the coroutine keeps
    // in its own frame. Captures would die with the lambda at the end of each loop turn, while the
    // task still runs.
    auto test = [](scanRun* self, std::string addr, int port, int attempts, bool* out) -> asio::awaitable<void> {
      auto testing = self->isOpen(std::move(addr), port, attempts);
      *out = co_await std::move(testing);
    };
    // Each task writes only its own element, and the elements are read after Wait, when all the
    // tasks have ended.
    tests.Spawn(ex, test(this, addr, ports[i], attempts, &(*open)[i]));
  }
  co_await tests.Wait();
  const auto [cas, mertech, pos2, massaK] = *open;
  if (!cas && !mertech && !pos2 && !massaK) co_return;
  // Asked only when some scale port is open, which spares the other hosts a connect.
  auto printing = isOpen(addr, s->PrinterPort, attempts);
  if (co_await std::move(printing)) co_return;  // a printer is not a scale
  // An answer here does not end the check, so the later ports are still probed.
  if (cas) {
    auto probing = scales::ProbeCAS(ctx, addr, s->CASPort, s->answerWait);
    if (auto p = co_await std::move(probing))
      report({.Host = addr, .Port = s->CASPort, .Model = p->Title, .Detail = p->Description, .Driver = p->ID});
  }
  if (mertech) {
    auto probing = scales::ProbeMertech(ctx, addr, s->MertechPort, s->answerWait);
    if (auto p = co_await std::move(probing)) {
      report({.Host = addr, .Port = s->MertechPort, .Model = p->Title, .Driver = p->ID});
      // An answer to this probe ends the check, and the two ports below are not tried.
      co_return;
    }
  }
  if (pos2) {
    auto probing = scales::ProbePOS2(ctx, addr, s->POS2Port, s->answerWait);
    if (auto p = co_await std::move(probing)) report({.Host = addr, .Port = s->POS2Port, .Model = p->Title, .Driver = p->ID});
  }
  if (massaK) {
    auto probing = scales::ProbeMassaK(ctx, addr, s->MassaKPort, s->answerWait);
    if (auto p = co_await std::move(probing))
      report({.Host = addr, .Port = s->MassaKPort, .Model = p->Title, .Detail = p->Description, .Driver = p->ID});
  }
}

namespace {

// Asks one host, by SNMP first and then over the printing port. For a host name rather than an
// address, the SNMP and maker steps are skipped and the query for an unknown maker is used.
asio::awaitable<std::optional<std::string>> modelAt(ScannerPtr s, ScopePtr ctx, std::string host, int port) {
  boost::system::error_code ec;
  auto addr = ip::make_address(host, ec);
  const bool isIP = !ec;
  if (isIP && addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = ip::make_address_v4(ip::v4_mapped, addr.to_v6());
  std::optional<labelVendor> vendor;
  if (isIP) {
    auto asking = askSNMP(s, ctx, addr);
    auto id = co_await std::move(asking);
    vendor = vendorAt(*s, addr);
    // A printer whose description is too general to name a model falls through to the query over
    // TCP.
    if (id && isPrinter(*id) && !model(*id).empty()) co_return modelName(model(*id), vendor);
  }
  auto connecting = connect(s, ctx, host, port, s->connectWait);
  connected c = co_await std::move(connecting);
  if (!c.conn) co_return std::nullopt;
  // The connect may have filled the neighbour table.
  if (isIP) vendor = vendorAt(*s, addr);
  labelVendor q = queryFor(vendor);
  if (q.query.empty()) co_return std::nullopt;
  auto asking = askModel(s, ctx, c.conn, host, q);
  auto m = co_await std::move(asking);
  boost::system::error_code ignored;
  c.conn->close(ignored);
  if (!m) co_return std::nullopt;
  co_return modelName(*m, vendor);
}

}  // namespace

asio::awaitable<std::optional<std::string>> Scanner::ModelAt(ScopePtr ctx, std::string host, int port) const {
  // The query works on a copy it shares, so it does not depend on this object once the copy is
  // made.
  auto s = std::make_shared<const Scanner>(*this);
  // Cancellations and deadlines complete where the sockets live: one strand.
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  auto task = modelAt(std::move(s), std::move(ctx), std::move(host), port);
  co_return co_await SpawnOn(strand, std::move(task));
}

}  // namespace zm::discovery
