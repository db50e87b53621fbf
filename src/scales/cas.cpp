// CAS label scales: the CL binary protocol and the CL5000 text protocol.
#include <algorithm>
#include <array>
#include <charconv>
#include <map>

#include <fmt/format.h>

#include "core/encoding.hpp"
#include "scales/frames.hpp"
#include "scales/probes.hpp"
#include "scales/protocols.hpp"
#include "scales/wire.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace zm::scales {

// Converts a weight in kilograms with the given number of decimal places to grams. With 2 decimals
// 1234 is 12.34 kg and gives 12340. With more than 3 the excess digits are rounded, halves away
// from zero: with 4 decimals 12345 gives 1235 and -12345 gives -1235. decimals must lie in 0 to 6,
// or the table index leaves its bounds; both callers check this first.
int64_t casGrams(int64_t raw, int decimals) {
  static constexpr int64_t kPow10[] = {1, 10, 100, 1000};
  if (decimals <= 3) return raw * kPow10[3 - decimals];
  int64_t p = kPow10[decimals - 3];
  int64_t q = raw / p, r = raw % p;
  if (2 * (r < 0 ? -r : r) >= p) q += raw < 0 ? -1 : 1;
  return q;
}

namespace {

constexpr Duration kCasWeighTimeout = 700ms;

std::vector<SerialMode> casModes() {
  std::vector<SerialMode> modes;
  for (int baud : {9600, 19200, 38400, 57600, 115200}) modes.push_back({baud, 8, "N", 1});
  return modes;
}

// ---- CL binary ----

Bytes casRequest(uint8_t command) {
  Bytes f = {'R', command, 0, 0, 0, 0, ',', 0, 0, ':', ':', 0, 0x0D};
  // The sum skips the first two bytes, the checksum itself and the closing 0x0D. It covers one
  // comma and two colons here, 0x2C + 0x3A + 0x3A, so it is 0xA0 whatever the command.
  f[11] = casChecksum(f);
  return f;
}

// A frame is 10 header bytes, l data bytes, a colon, the checksum and 0x0D, hence the 13. The
// checksum is tested first, so neither data nor a refusal code is taken from a damaged frame. A
// sound frame that is neither the reply to this command nor a refusal is passed over.
Decision casScan(uint8_t command, Bytes& received) {
  return scanFrames(received, casCut, [command](std::span<const uint8_t> frame) -> Decision {
    size_t l = frame.size() - 13;
    if (frame[11 + l] != casChecksum(frame))
      return Fail(Errorf("{}: не сходится контрольная сумма кадра {}", ErrGarbled, hexBytes(frame)));
    if (frame[0] == 'W' && frame[1] == command) return Bytes(frame.begin() + 10, frame.begin() + 10 + l);
    // The last data byte is the refusal code; a refusal without data counts as code 0.
    if (frame[0] == 'N') return Fail(MakeRefusedError(l ? frame[9 + l] : 0, ""));
    return std::nullopt;
  });
}

asio::awaitable<Result<Bytes>> casAsk(std::shared_ptr<Link> link, uint8_t command, Duration timeout) {
  Exchange x;
  x.request = casRequest(command);
  x.timeout = timeout;
  x.scan = [command](Bytes& b) { return casScan(command, b); };
  x.garbled = garbledFrame;
  return ask(std::move(link), std::move(x));
}

std::string casDescribe(std::span<const uint8_t> d) {
  if (d.size() < 16) return "";
  // The last decimal digit of v is the minor number: v = 215 with build 7 reads as 21.5.7. Two
  // capital letters at the end of the block, when present, go in front of it.
  unsigned v = le16(d, 6), build = le16(d, 8);
  std::string version = fmt::format("{}.{}.{}", v / 10, v % 10, build);
  auto capital = [](uint8_t c) { return c >= 'A' && c <= 'Z'; };
  if (capital(d[14]) && capital(d[15])) version = fmt::format("{}{} {}", char(d[14]), char(d[15]), version);
  return fmt::format("модель {}, прошивка {}", le16(d, 1), version);
}

// Checks length, unit and decimals before using any number; the limit of 6 decimals is what
// casGrams can take. The weight is signed and the tare unsigned, and both share one decimal count,
// so raw 1500 is 1500 g with 3 decimals and 15000 g with 2.
Result<Reading> casWeight(std::span<const uint8_t> d) {
  if (d.size() < 30) return Fail(Errorf("{}: состояние короче {} байт: {}", ErrGarbled, 30, hexBytes(d)));
  if (d[4] != 0) return Fail(Errorf("{} (единица {})", ErrWrongUnit, int(d[4])));
  if (d[5] > 6) return Fail(Errorf("{}: {} знаков после запятой у веса", ErrGarbled, int(d[5])));
  Reading r;
  r.Weight = casGrams(sle32(d, 12), d[5]);
  r.TareWeight = casGrams(le32(d, 8), d[5]);
  r.Overload = d[0] == 2;
  // An overloaded scale may still report a settled weight, which must not be passed on as stable.
  r.Stable = d[1] == 1 && !r.Overload;
  r.Zero = d[0] == 0;
  r.Tare = d[2] == 1;
  return r;
}

class CasSession : public Session {
 public:
  CasSession(std::shared_ptr<Link> link, std::string about) : link_(std::move(link)), about_(std::move(about)) {}
  std::string Describe() const override { return about_; }
  asio::awaitable<Result<Reading>> Weigh() override {
    auto data = co_await casAsk(link_, 'N', kCasWeighTimeout);
    if (!data) co_return Fail(data.error());
    co_return casWeight(*data);
  }

 private:
  std::shared_ptr<Link> link_;
  std::string about_;
};

// Asks for the identity up to twice. Silence ends the greeting at once, so a dead line costs one
// timeout, while a garbled or refused reply earns another try. If both tries fail that way, a
// valid state reply is enough proof of the protocol, and the session has an empty description.
asio::awaitable<Result<std::unique_ptr<Session>>> casGreet(std::shared_ptr<Link> link, Duration greet) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto id = co_await casAsk(link, 'V', greet);
    if (id) co_return std::make_unique<CasSession>(link, casDescribe(*id));
    if (id.error().Is(ErrNoAnswer)) co_return Fail(id.error());
  }
  auto state = co_await casAsk(link, 'N', greet);
  if (!state) co_return Fail(state.error());
  co_return std::make_unique<CasSession>(link, "");
}

// ---- CL5000 text ----

using Fields = std::map<std::string, std::string, std::less<>>;

// The command is five characters such as 45F04, and a data frame repeats it whole after the W. An
// error frame repeats just the first two, so R45:E07 followed by a line feed refuses any 45
// command, with code 7. cl5000Cut has already checked that both code characters are hexadecimal.
Decision cl5000Scan(std::string command, Bytes& received) {
  return scanFrames(received, cl5000Cut, [&command](std::span<const uint8_t> bytes) -> Decision {
    std::string_view frame = asText(bytes);
    if (frame[0] == 'W' && frame.substr(1, 5) == command) return Bytes(frame.begin(), frame.end());
    if (frame[0] == 'R' && frame.substr(1, 2) == std::string_view(command).substr(0, 2)) {
      std::string digits(frame.substr(5, 2));
      int code = 0;
      std::from_chars(digits.data(), digits.data() + 2, code, 16);
      return Fail(MakeRefusedError(code, "E" + digits));
    }
    return std::nullopt;
  });
}

// The frame ends with one byte that is the XOR of the data between the first colon and itself. The
// data is a list of name=value fields separated by dots, as in W=5DC.w=3. Empty fields are
// skipped, a repeated name keeps its last value, and a field without an equals sign makes the
// whole reply garbled.
Result<Fields> cl5000Fields(std::span<const uint8_t> frame) {
  std::string_view text = asText(frame);
  size_t colon = text.find(':');
  std::string_view data = text.substr(colon + 1, text.size() - colon - 2);
  uint8_t x = 0;
  for (char c : data) x ^= static_cast<uint8_t>(c);
  if (x != frame.back()) return Fail(Errorf("{}: не сходится контрольная сумма ответа {}", ErrGarbled, quote(frame)));
  Fields fields;
  while (!data.empty()) {
    size_t dot = data.find('.');
    std::string_view field = data.substr(0, dot);
    data = dot == std::string_view::npos ? std::string_view() : data.substr(dot + 1);
    if (field.empty()) continue;
    size_t eq = field.find('=');
    if (eq == std::string_view::npos)
      return Fail(Errorf("{}: поле {} в ответе {}", ErrGarbled, quote(field), quote(frame)));
    fields.insert_or_assign(std::string(field.substr(0, eq)), std::string(field.substr(eq + 1)));
  }
  return fields;
}

asio::awaitable<Result<Fields>> cl5000Ask(std::shared_ptr<Link> link, std::string command, Duration timeout) {
  Exchange x;
  std::string request = "R" + command + ",00\n";
  x.request.assign(request.begin(), request.end());
  x.timeout = timeout;
  x.scan = [command](Bytes& b) { return cl5000Scan(command, b); };
  x.garbled = [](std::span<const uint8_t> rest) {
    return Errorf("{}: вместо ответа пришло {}", ErrGarbled, quote(rest));
  };
  auto frame = co_await ask(std::move(link), std::move(x));
  if (!frame) co_return Fail(frame.error());
  co_return cl5000Fields(*frame);
}

std::string field(const Fields& f, std::string_view name) {
  auto it = f.find(name);
  return it == f.end() ? "" : it->second;
}

// grams is the highest weight not treated as overload, and swing is the largest spread in grams
// that still counts as stable. An unknown class turns the overload test off and keeps a swing of
// 5.
struct Capacity {
  int64_t grams = 0;  // 0: unknown
  int64_t swing = 5;
};

Capacity capacityClass(const std::string& c) {
  if (c == "0") return {6000, 2};
  if (c == "1") return {15000, 5};
  if (c == "2") return {30000, 10};
  if (c == "3") return {60000, 20};
  return {};
}

std::string cl5000Describe(const Fields& f) {
  std::vector<std::string> parts;
  // The firmware name comes as hexadecimal text: 312E30 is shown as 1.0. If it does not decode to
  // printable ASCII, it is shown as received.
  if (std::string fw = field(f, "F"); !fw.empty()) {
    auto decoded = HexDecode(fw);
    bool printable = decoded && !decoded->empty() &&
                     std::all_of(decoded->begin(), decoded->end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
    parts.push_back("прошивка " + (printable ? *decoded : fw));
  }
  if (Capacity c = capacityClass(field(f, "C")); c.grams > 0) parts.push_back(fmt::format("НПВ {} кг", c.grams / 1000));
  return fmt::format("{}", fmt::join(parts, ", "));
}

// The weight is a 32-bit two's complement number in hexadecimal, so FFFFFF9C is -100, which with 3
// decimals is -100 g. It is read into 64 bits so that a value too long for 32 is rejected rather
// than cut.
Result<int64_t> cl5000Grams(const Fields& f) {
  auto w = f.find("W");
  if (w == f.end()) return Fail(Errorf("{}: в ответе нет веса", ErrGarbled));
  uint64_t raw = 0;
  const std::string& ws = w->second;
  auto [wp, wec] = std::from_chars(ws.data(), ws.data() + ws.size(), raw, 16);
  if (ws.empty() || wec != std::errc() || wp != ws.data() + ws.size() || raw > 0xFFFFFFFFu)
    return Fail(Errorf("{}: вес {}", ErrGarbled, quote(ws)));
  std::string ds = field(f, "w");
  // Stays -1 when the field is missing, is not all digits or overflows an int, so the range check
  // below rejects each of these cases.
  int decimals = -1;
  bool digits = !ds.empty() && std::all_of(ds.begin(), ds.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) std::from_chars(ds.data(), ds.data() + ds.size(), decimals);
  if (decimals < 0 || decimals > 6)
    return Fail(Errorf("{}: {} знаков после запятой у веса", ErrGarbled, quote(ds)));
  return casGrams(static_cast<int32_t>(static_cast<uint32_t>(raw)), decimals);
}

class CL5000Session : public Session {
 public:
  CL5000Session(std::shared_ptr<Link> link, std::string about, Capacity cap)
      : link_(std::move(link)), about_(std::move(about)), cap_(cap) {}
  std::string Describe() const override { return about_; }
  asio::awaitable<Result<Reading>> Weigh() override {
    auto f = co_await cl5000Ask(link_, "45F04", kCasWeighTimeout);
    // A failed exchange adds nothing to the recent weights, so the five compared need not come
    // from consecutive calls.
    if (!f) co_return Fail(f.error());
    auto grams = cl5000Grams(*f);
    if (!grams) co_return Fail(grams.error());
    co_return reading(*grams);
  }

 private:
  // The protocol has no stability flag: five close weights in a row are stable.
  Reading reading(int64_t weight) {
    recent_.push_back(weight);
    if (recent_.size() > 5) recent_.erase(recent_.begin());
    Reading r;
    r.Weight = weight;
    r.Overload = cap_.grams > 0 && weight > cap_.grams;
    auto [lo, hi] = std::minmax_element(recent_.begin(), recent_.end());
    // With a swing of 5, the weights 1000, 1002, 1004, 1003, 1001 spread over 4 g and are stable.
    // A following 1006 replaces the 1000, the spread becomes 5 and the reading stays stable; 1007
    // would break it.
    r.Stable = recent_.size() >= 5 && !r.Overload && *hi - *lo <= cap_.swing;
    r.Zero = weight == 0;
    return r;
  }

  std::shared_ptr<Link> link_;
  std::string about_;
  Capacity cap_;
  std::vector<int64_t> recent_;
};

asio::awaitable<Result<std::unique_ptr<Session>>> cl5000Greet(std::shared_ptr<Link> link, Duration greet) {
  auto f = co_await cl5000Ask(link, "45F03", greet);
  // A second try follows a garbled or refused reply, not silence, which would just cost another
  // full timeout.
  if (!f && !f.error().Is(ErrNoAnswer)) f = co_await cl5000Ask(link, "45F03", greet);
  if (!f) co_return Fail(f.error());
  std::string unit = field(*f, "K");
  // A reply without the unit field yields an empty string and is refused too, since its weights
  // could not be read as kilograms.
  if (unit != "0") co_return Fail(Errorf("{} (единица {})", ErrWrongUnit, quote(unit)));
  co_return std::make_unique<CL5000Session>(link, cl5000Describe(*f), capacityClass(field(*f, "C")));
}

// A failed greeting of any kind means this protocol was not found; the reason is dropped. The
// session ends here, and just its description is kept.
asio::awaitable<std::optional<Probed>> casProbe(const Driver* d, std::shared_ptr<Link> link, Duration timeout) {
  auto s = co_await d->Open(std::move(link), timeout);
  if (!s) co_return std::nullopt;
  co_return Probed{d->ID(), d->Title(), (*s)->Describe()};
}

}  // namespace

const Driver& casCLDriver() {
  static const ProtocolDriver d("cas-cl", "CAS CL3000, CL5000J", 20304, casModes(), casGreet);
  return d;
}

const Driver& casCL5000Driver() {
  static const ProtocolDriver d("cas-cl5000", "CAS CL5000", 20304, casModes(), cl5000Greet);
  return d;
}

asio::awaitable<std::optional<Probed>> ProbeCAS(ScopePtr ctx, std::string host, int port, Duration timeout) {
  // Each attempt holds a bare driver pointer. That is sound because both drivers are
  // function-local statics that live until the program ends.
  std::vector<ProbeAttempt> attempts;
  for (const Driver* d : {&casCL5000Driver(), &casCLDriver()})
    attempts.push_back([d, timeout](std::shared_ptr<Link> link) { return casProbe(d, std::move(link), timeout); });
  return probeInTurn(std::move(ctx), std::move(host), port, std::move(attempts));
}

}  // namespace zm::scales
