// MERTECH M-ER 725: length-prefixed binary frames, identification in JSON;
// and the probe for scales that speak POS2.
#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "core/json.hpp"
#include "scales/frames.hpp"
#include "scales/probes.hpp"
#include "scales/protocols.hpp"
#include "scales/wire.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace zm::scales {
namespace {

constexpr uint8_t kIdentify = 0x17;
constexpr uint8_t kWeight = 0x41;
// Raises the hub's shorter greeting timeouts in mertechOpen; the probe does not use it and keeps
// the caller's.
constexpr Duration kMertechMinGreet = 3s;
constexpr Duration kMertechWeighTimeout = 3s;

// Waits for the answer to one command; frames with another command or without FF at index 2 are
// passed over.
Decision mertechScan(uint8_t command, Bytes& received) {
  return scanFrames(received, mertechCut, [command](std::span<const uint8_t> frame) -> Decision {
    // Drops the 32-bit length. In what remains, index 3 is the command, 4 the status and the data
    // starts at 5.
    auto body = frame.subspan(4);
    if (body[2] != 0xFF || body[3] != command) return std::nullopt;
    // A status other than 0 is a refusal. It carries no text, so explain shows the number.
    if (body[4] != 0) return Fail(MakeRefusedError(body[4], ""));
    return Bytes(body.begin() + 5, body.end());
  });
}

asio::awaitable<Result<Bytes>> mertechAsk(std::shared_ptr<Link> link, Duration timeout, uint8_t command) {
  Exchange x;
  // The length 4, low byte first, counts the four bytes after it and not itself.
  x.request = {0x04, 0x00, 0x00, 0x00, 0x02, 0x02, 0xFF, command};
  x.timeout = timeout;
  x.readSize = 1024;
  x.scan = [command](Bytes& b) { return mertechScan(command, b); };
  x.garbled = garbledFrame;
  return ask(std::move(link), std::move(x));
}

struct About {
  std::string model, version;
};

// Fields that are absent or not text leave the identification empty.
About mertechAbout(std::span<const uint8_t> data) {
  // The JSON text starts after two leading bytes; a shorter answer has no identification.
  if (data.size() < 2) return {};
  auto v = json::Parse(asText(data.subspan(2)));
  if (!v || !v->is_object()) return {};
  // Read into a local first, so a failed Finish returns both fields empty and not just one of them
  // filled.
  About raw;
  auto r = json::ObjectReader(*v).Field("scaleModel", raw.model).Field("serviceAppVersion", raw.version).Finish();
  if (!r) return {};
  return {cleanName(raw.model), cleanName(raw.version)};
}

// Weight in bytes 0 to 3, tare in 4 to 7, flags in 8. The numbers are used as they come, with no
// division to apply.
Result<Reading> mertechWeight(std::span<const uint8_t> d) {
  if (d.size() < 9) return Fail(Errorf("{}: ответ короче {} байт: {}", ErrGarbled, 9, hexBytes(d)));
  uint8_t flags = d[8];
  Reading r;
  r.Weight = sle32(d, 0);
  r.TareWeight = sle32(d, 4);
  r.Overload = flags & 0x20;
  // An overloaded scale is not reported as stable even if it says so: flags 0x21 give overload
  // without stable, 0x05 give stable with tare.
  r.Stable = (flags & 0x01) && !r.Overload;
  r.Zero = flags & 0x02;
  r.Tare = flags & 0x04;
  return r;
}

class MertechSession : public Session {
 public:
  MertechSession(std::shared_ptr<Link> link, About about) : link_(std::move(link)), about_(std::move(about)) {}
  std::string Describe() const override {
    // The version is shown only beside a model; alone it would not tell the user which scale it
    // belongs to.
    if (!about_.model.empty() && !about_.version.empty()) return about_.model + ", версия " + about_.version;
    return about_.model;
  }
  asio::awaitable<Result<Reading>> Weigh() override {
    auto data = co_await mertechAsk(link_, kMertechWeighTimeout, kWeight);
    if (!data) co_return Fail(data.error());
    co_return mertechWeight(*data);
  }
  const About& about() const { return about_; }

 private:
  std::shared_ptr<Link> link_;
  About about_;
};

// Asks for the identification first. A scale that garbles or refuses it may still weigh, so a
// readable weight is accepted instead and the session stays unnamed; other errors, such as
// silence, end the greeting. It returns the concrete type because mertechProbe needs about().
asio::awaitable<Result<std::unique_ptr<MertechSession>>> mertechGreet(std::shared_ptr<Link> link, Duration timeout) {
  auto id = co_await mertechAsk(link, timeout, kIdentify);
  if (id) co_return std::make_unique<MertechSession>(link, mertechAbout(*id));
  if (!id.error().Is(ErrGarbled) && !id.error().As<RefusedError>()) co_return Fail(id.error());
  auto data = co_await mertechAsk(link, timeout, kWeight);
  if (!data) co_return Fail(data.error());
  if (auto w = mertechWeight(*data); !w) co_return Fail(w.error());
  co_return std::make_unique<MertechSession>(link, About{});
}

// Applies the minimum of 3 s and turns the result into the general Session that the hub expects.
asio::awaitable<Result<std::unique_ptr<Session>>> mertechOpen(std::shared_ptr<Link> link, Duration greet) {
  auto s = co_await mertechGreet(std::move(link), std::max(greet, kMertechMinGreet));
  if (!s) co_return Fail(s.error());
  co_return std::move(*s);
}

// Puts the brand before a model that lacks it. The upper-case copy serves the comparison alone:
// "Mertech 725" is returned unchanged, "m-er" becomes "MERTECH m-er".
std::string displayName(const std::string& model) {
  if (model.empty()) return "MERTECH M-ER 725";
  std::string upper = model;
  // The unsigned char matters: toupper must not be given negative values, which bytes outside
  // ASCII could be.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  if (upper.size() > 6 && upper.starts_with("MERTECH")) return model;
  return "MERTECH " + model;
}

asio::awaitable<std::optional<Probed>> mertechProbe(std::shared_ptr<Link> link, Duration timeout) {
  auto s = co_await mertechGreet(link, timeout);
  if (!s) co_return std::nullopt;
  // An identification does not prove that the scale weighs, so a readable weight is required too.
  // The timeout applies to each exchange, and there can be three when the greeting fell back to a
  // weight.
  auto data = co_await mertechAsk(link, timeout, kWeight);
  if (!data || !mertechWeight(*data)) co_return std::nullopt;
  co_return Probed{"mertech-m-er", displayName((*s)->about().model), ""};
}

asio::awaitable<std::optional<Probed>> pos2Probe(std::shared_ptr<Link> link, Duration timeout) {
  // 0x05 counts the five bytes from ":" to the last "0", and 0x3C is the XOR of everything between
  // the leading 02 and itself.
  Bytes request = {0x02, 0x05, ':', '0', '0', '3', '0', 0x3C};
  if (!co_await link->Write(std::move(request))) co_return std::nullopt;
  // One deadline covers all reads: with 1 s in total and 400 ms spent on the first read, the next
  // may wait 600 ms.
  SteadyTime deadline = link->Now() + timeout;
  Bytes received;
  std::array<uint8_t, 64> chunk{};
  // Stops a talkative device that never sends the answer. The size is checked before a read of up
  // to 64 bytes, so at most 320 are collected.
  while (received.size() <= 256) {
    SteadyTime now = link->Now();
    if (now >= deadline) break;
    auto n = co_await link->Read(chunk, deadline - now);
    if (!n) break;
    // The bytes are gathered across reads and searched as a whole, so an answer split in two is
    // still found.
    received.insert(received.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
    if (pos2Find(received)) co_return Probed{"mertech-m-er-725", "MERTECH, протокол POS2", ""};
  }
  co_return std::nullopt;
}

}  // namespace

const Driver& mertechDriver() {
  static const ProtocolDriver d("mertech-m-er", "MERTECH M-ER 725", 1111, {}, mertechOpen);
  return d;
}

asio::awaitable<std::optional<Probed>> ProbeMertech(ScopePtr ctx, std::string host, int port, Duration timeout) {
  std::vector<ProbeAttempt> one = {[timeout](std::shared_ptr<Link> link) { return mertechProbe(std::move(link), timeout); }};
  return probeInTurn(std::move(ctx), std::move(host), port, std::move(one));
}

asio::awaitable<std::optional<Probed>> ProbePOS2(ScopePtr ctx, std::string host, int port, Duration timeout) {
  std::vector<ProbeAttempt> one = {[timeout](std::shared_ptr<Link> link) { return pos2Probe(std::move(link), timeout); }};
  return probeInTurn(std::move(ctx), std::move(host), port, std::move(one));
}

}  // namespace zm::scales
