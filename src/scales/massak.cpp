// Масса-К protocols 100 and 1С: one frame format, one checksum, one
// exchange and one weight conversion for both.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "scales/frames.hpp"
#include "scales/probes.hpp"
#include "scales/protocols.hpp"
#include "scales/wire.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace zm::scales {
namespace {

// Lower bound for the greeting: the hub's default 250 ms for serial and 1500 ms for TCP are both
// raised to 2 s.
constexpr Duration kMassaKMinGreet = 2s;
constexpr Duration kMassaKWeighTimeout = 2s;
constexpr uint8_t kError = 0x28;
constexpr uint8_t kUnsupported = 0xF0;

// Every "command not supported" answer is this one value.
const Error& errUnknownCommand() {
  // massaKScan returns this object and the greetings test for it with Is, to tell an unsupported
  // request from other refusals. 240 is kUnsupported in decimal.
  static const Error e = MakeRefusedError(240, "«неизвестная команда»");
  return e;
}

// Builds a request whose body is the command alone, hence the length 01 00, low byte first. The
// CRC covers the body without the header and also goes low byte first: 0x1234 is sent as 34 12.
Bytes massaKFrame(uint8_t command) {
  uint16_t crc = massaKChecksum(std::span(&command, 1));
  return {0xF8, 0x55, 0xCE, 0x01, 0x00, command, static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8)};
}

// Takes the first frame that settles the request: the expected answer, an error or "not
// supported". Frames with another command are passed over, such as a late answer to an earlier
// request.
Decision massaKScan(uint8_t expected, Bytes& received) {
  return scanFrames(received, massaKCut, [expected](std::span<const uint8_t> frame) -> Decision {
    // Cuts off five bytes in front (mark and length) and two behind (CRC), so an 8-byte frame
    // leaves one byte. The command stays in the body, which is why the decoders below start at
    // index 1.
    auto body = frame.subspan(5, frame.size() - 7);
    if (body[0] == expected) return Bytes(body.begin(), body.end());
    if (body[0] == kError) {
      // The code follows the command; without it the code is 0. The text is hexadecimal, so 0x1A
      // is kept as number 26 and shown as "1A".
      int code = body.size() > 1 ? body[1] : 0;
      return Fail(MakeRefusedError(code, fmt::format("{:02X}", code)));
    }
    if (body[0] == kUnsupported) return Fail(errUnknownCommand());
    return std::nullopt;
  });
}

// One request and one answer, with no redial. The probes call this directly, while greetings and
// weighing go through massaKAsk.
asio::awaitable<Result<Bytes>> massaKExchange(std::shared_ptr<Link> link, uint8_t request, uint8_t expected,
                                              Duration timeout) {
  Exchange x;
  x.request = massaKFrame(request);
  x.timeout = timeout;
  x.scan = [expected](Bytes& b) { return massaKScan(expected, b); };
  x.garbled = garbledFrame;
  return ask(std::move(link), std::move(x));
}

// A TCP connection that broke between polls is dialed again once.
asio::awaitable<Result<Bytes>> massaKAsk(std::shared_ptr<Link> link, uint8_t request, uint8_t expected,
                                         Duration timeout) {
  auto r = co_await massaKExchange(link, request, expected, timeout);
  if (r) co_return r;
  const Error& e = r.error();
  auto* redialer = dynamic_cast<Redialer*>(link.get());
  // Silence, garbled bytes and refusals are returned as they are, since a new connection is meant
  // for a broken one. A link that cannot redial also keeps its first error.
  if (e.Is(ErrNoAnswer) || e.Is(ErrGarbled) || e.As<RefusedError>() || !redialer) co_return r;
  // If the redial fails, its error replaces the first one, so the hub learns why the scale cannot
  // be reached.
  if (auto d = co_await redialer->Redial(); !d) co_return Fail(d.error());
  co_return co_await massaKExchange(link, request, expected, timeout);
}

// Something replied, but not with what was asked. The greeting may then try another request,
// whereas other errors end it.
bool unanswered(const Error& e) { return e.Is(errUnknownCommand()) || e.Is(ErrGarbled); }

// Converts a raw weight by the division code, which is a factor: 0 divides by ten, 1 keeps the
// value, 2 to 4 multiply by 10, 100 and 1000. An unknown code is an error rather than a guess, as
// a wrong factor would give a believable but false weight.
Result<int64_t> massaKGrams(int32_t raw, uint8_t division) {
  int64_t v = raw;
  switch (division) {
    // Rounds halves away from zero on both sides: 14 becomes 1, 15 becomes 2 and -15 becomes -2.
    case 0: v = v < 0 ? -((5 - v) / 10) : (v + 5) / 10; break;
    case 1: break;
    case 2: v *= 10; break;
    case 3: v *= 100; break;
    case 4: v *= 1000; break;
    default: return Fail(Errorf("{}: неизвестная цена деления {}", ErrWrongUnit, int(division)));
  }
  // The 64-bit product cannot overflow, but the result must fit 32 bits: raw 3000000 with code 4
  // gives 3000000000 and is rejected.
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    return Fail(Errorf("{}: вес {} вне диапазона", ErrGarbled, v));
  return v;
}

Error shortWeight(size_t need, std::span<const uint8_t> body) {
  return Errorf("{}: ответ на вес короче {} байт: {}", ErrGarbled, need, hexBytes(body));
}

// Layout after the command: weight in bytes 1 to 4, division in 5, then the stable, tare and zero
// flags, which count as set only when exactly 1.
Result<Reading> weight100(std::span<const uint8_t> body) {
  if (body.size() < 9) return Fail(shortWeight(9, body));
  auto w = massaKGrams(sle32(body, 1), body[5]);
  if (!w) return Fail(w.error());
  Reading r;
  r.Weight = *w;
  r.Stable = body[6] == 1;
  r.Tare = body[7] == 1;
  r.Zero = body[8] == 1;
  // The tare weight is optional and uses the division of the weight. A body of 9 to 12 bytes is
  // accepted without it.
  if (body.size() >= 13) {
    auto t = massaKGrams(sle32(body, 9), body[5]);
    if (!t) return Fail(t.error());
    r.TareWeight = *t;
  }
  return r;
}

Result<Reading> weight1C(std::span<const uint8_t> body) {
  if (body.size() < 7) return Fail(shortWeight(7, body));
  auto w = massaKGrams(sle32(body, 1), body[5]);
  if (!w) return Fail(w.error());
  Reading r;
  r.Weight = *w;
  r.Stable = body[6] == 1;
  // This layout has no zero flag, so zero is taken from the converted weight: raw 4 with code 0
  // rounds to 0 and counts as zero.
  r.Zero = *w == 0;
  return r;
}

struct Name100 {
  int32_t id = 0;
  std::string name, version;
};

// The number is in bytes 1 to 4 and the name takes the rest, with trailing NULs removed. Five
// bytes give a number with no name; fewer give an empty result, not an error.
Name100 decodeName(std::span<const uint8_t> body) {
  if (body.size() < 5) return {};
  std::string name = DecodeCP1251(body.subspan(5));
  while (!name.empty() && name.back() == '\0') name.pop_back();
  return {sle32(body, 1), cleanName(name), ""};
}

// Splits the text after the command at CR LF and takes the seventh piece. The piece behind the
// last separator counts, so six separators are enough; with fewer the version stays empty. The
// pieces are views into text and must not outlive it.
std::string decodeVersion(std::span<const uint8_t> body) {
  std::string text = DecodeCP1251(body.subspan(1));
  std::vector<std::string_view> parts;
  std::string_view rest = text;
  for (size_t at; (at = rest.find("\r\n")) != std::string_view::npos; rest.remove_prefix(at + 2))
    parts.push_back(rest.substr(0, at));
  parts.push_back(rest);
  return parts.size() >= 7 ? cleanName(parts[6]) : "";
}

// Joins the known parts with commas. A number of zero or below is left out, and with nothing known
// the result is empty.
std::string describe100(const Name100& n) {
  std::vector<std::string> parts;
  if (!n.name.empty()) parts.push_back(n.name);
  if (n.id > 0) parts.push_back(fmt::format("№ {}", n.id));
  if (!n.version.empty()) parts.push_back("версия " + n.version);
  return fmt::format("{}", fmt::join(parts, ", "));
}

// 0 stands for an unknown number; greet1C passes it when the scale was recognized by its weight
// alone.
std::string describe1C(uint32_t terminal) { return terminal ? fmt::format("терминал № {}", terminal) : ""; }

// Both protocols weigh the same way, with their own command and layout.
class MassaKSession : public Session {
 public:
  using Parse = Result<Reading> (*)(std::span<const uint8_t>);
  MassaKSession(std::shared_ptr<Link> link, uint8_t request, uint8_t answer, Parse parse, std::string about)
      : link_(std::move(link)), request_(request), answer_(answer), parse_(parse), about_(std::move(about)) {}
  std::string Describe() const override { return about_; }
  // A broken TCP connection is redialed within this call, so a drop that heals at once does not
  // reach the hub as a failure.
  asio::awaitable<Result<Reading>> Weigh() override {
    auto body = co_await massaKAsk(link_, request_, answer_, kMassaKWeighTimeout);
    if (!body) co_return Fail(body.error());
    co_return parse_(*body);
  }

 private:
  std::shared_ptr<Link> link_;
  uint8_t request_, answer_;
  Parse parse_;
  std::string about_;
};

std::unique_ptr<Session> session100(std::shared_ptr<Link> link, const Name100& about) {
  return std::make_unique<MassaKSession>(std::move(link), 0x23, 0x24, weight100, describe100(about));
}

std::unique_ptr<Session> session1C(std::shared_ptr<Link> link, uint32_t terminal) {
  return std::make_unique<MassaKSession>(std::move(link), 0xA0, 0x10, weight1C, describe1C(terminal));
}

// Asks for the name, then for the version text, then for a weight. It moves on only when the scale
// replied without a usable answer, so models that lack the first commands are still accepted.
asio::awaitable<Result<std::unique_ptr<Session>>> greet100(std::shared_ptr<Link> link, Duration greet) {
  Duration t = std::max(greet, kMassaKMinGreet);
  auto name = co_await massaKAsk(link, 0x20, 0x21, t);
  if (name) co_return session100(link, decodeName(*name));
  // A silent scale goes back to the hub, which tries again later.
  if (!unanswered(name.error())) co_return Fail(name.error());
  auto info = co_await massaKAsk(link, 0x75, 0x76, t);
  if (info) co_return session100(link, Name100{0, "", decodeVersion(*info)});
  if (!unanswered(info.error())) co_return Fail(info.error());
  auto body = co_await massaKAsk(link, 0x23, 0x24, t);
  if (!body) co_return Fail(body.error());
  // The reading is thrown away; decoding it proves that the layout fits before a session is made.
  if (auto w = weight100(*body); !w) co_return Fail(w.error());
  co_return session100(link, Name100{});
}

asio::awaitable<Result<std::unique_ptr<Session>>> greet1C(std::shared_ptr<Link> link, Duration greet) {
  Duration t = std::max(greet, kMassaKMinGreet);
  auto number = co_await massaKAsk(link, 0x90, 0x50, t);
  // The terminal number needs the command and four bytes. A shorter answer does not fail the
  // greeting but leads to the weight request below.
  if (number && number->size() > 4) co_return session1C(link, le32(*number, 1));
  if (!number && !number.error().Is(ErrGarbled) && !number.error().Is(errUnknownCommand()))
    co_return Fail(number.error());
  auto body = co_await massaKAsk(link, 0xA0, 0x10, t);
  if (!body) co_return Fail(body.error());
  if (auto w = weight1C(*body); !w) co_return Fail(w.error());
  co_return session1C(link, 0);
}

}  // namespace

const Driver& massaK100Driver() {
  static const HintedDriver d(
      "massa-k-100", "Масса-К (Протокол 100)", 5001, greet100,
      "Весы Масса-К по протоколу 100: вес читает Мостин и передаёт в кабинет и на станцию на ТСД. Адрес и порт — в "
      "сетевых настройках весов. Весы Масса-К с печатью этикеток выберите как «Масса-К (Протокол 1С)».");
  return d;
}

const Driver& massaK1CDriver() {
  static const HintedDriver d(
      "massa-k-1c", "Масса-К (Протокол 1С)", 5001, greet1C,
      "Весы Масса-К с печатью этикеток (терминалы RP, R2P). Вес читает Мостин, этикетку с кодом печатает ваш принтер "
      "или станция. Адрес и порт — в меню весов: «Параметры терминала» → «Параметры интерфейса» → «Ethernet».");
  return d;
}

// A single exchange with the caller's timeout, not raised to 2 s as in greet100. Any valid answer
// to the name request counts, even if no name can be read from it.
asio::awaitable<std::optional<Probed>> probeMassaK100(std::shared_ptr<Link> link, Duration timeout) {
  auto body = co_await massaKExchange(std::move(link), 0x20, 0x21, timeout);
  if (!body) co_return std::nullopt;
  co_return Probed{"massa-k-100", "Масса-К (Протокол 100)", describe100(decodeName(*body))};
}

asio::awaitable<std::optional<Probed>> probeMassaK1C(std::shared_ptr<Link> link, Duration timeout) {
  auto body = co_await massaKExchange(std::move(link), 0x90, 0x50, timeout);
  // Unlike greet1C there is no second try by weight: without a full terminal number the probe
  // reports nothing.
  if (!body || body->size() < 5) co_return std::nullopt;
  co_return Probed{"massa-k-1c", "Масса-К (Протокол 1С)", describe1C(le32(*body, 1))};
}

asio::awaitable<std::optional<Probed>> ProbeMassaK(ScopePtr ctx, std::string host, int port, Duration timeout) {
  // Both attempts get the full timeout rather than a share of it.
  std::vector<ProbeAttempt> attempts = {
      [timeout](std::shared_ptr<Link> link) { return probeMassaK1C(std::move(link), timeout); },
      [timeout](std::shared_ptr<Link> link) { return probeMassaK100(std::move(link), timeout); },
  };
  return probeInTurn(std::move(ctx), std::move(host), port, std::move(attempts));
}

}  // namespace zm::scales
