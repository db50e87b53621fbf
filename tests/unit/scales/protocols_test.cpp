/*
 * These tests drive the scale drivers through a scripted link instead of a real port or socket. A
 * test supplies a function from request bytes to answer frames, opens a session through the
 * driver's greeting and then calls Weigh or reads Describe. The link keeps what was written to it,
 * the time that passed and the number of redials, so tests check the requests and waits as well as
 * the results. The greeting also goes through the answer function, which therefore has to satisfy
 * it before any weighing can be tested. Weights are compared in whole grams and errors by their
 * exact Russian text.
 */
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/encoding.hpp"
#include "fakes.hpp"
#include "scales/protocols.hpp"
#include "scales/wire.hpp"
#include "support/coro.hpp"

namespace zm::scales {
namespace {

using namespace testing;
namespace asio = boost::asio;

// Runs one coroutine to its end on a context that lives just for this call. A session is opened
// under one context and weighed under another, so it must not depend on the context it was opened
// with.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context ioc;
  return zm::testing::RunCoro(ioc, std::move(task));
}

struct Opened {
  std::shared_ptr<ScriptLink> link;
  std::unique_ptr<Session> session;
};

// Opens a session that is expected to succeed and returns it with its link. If Open fails, the
// expectation prints the error text and the session comes back null, without stopping the test.
Opened open(const Driver& d, ScriptLink::Respond respond, Duration greet = 250ms) {
  auto link = std::make_shared<ScriptLink>(std::move(respond));
  // The link is copied, not moved, because the tests inspect its writes and elapsed time after the
  // session has taken its share.
  auto s = run(d.Open(link, greet));
  EXPECT_TRUE(s) << (s ? "" : s.error().Text());
  return {link, s ? std::move(*s) : nullptr};
}

// Unlike open(), this hands back the raw result and records no failure, so it suits greetings that
// should fail. The caller keeps its own pointer to the link if it wants to look at the writes
// afterwards.
Result<std::unique_ptr<Session>> greet(const Driver& d, std::shared_ptr<ScriptLink> link) {
  return run(d.Open(std::move(link), 250ms));
}

// Either the reading or the error's text.
struct Outcome {
  std::optional<Reading> reading;
  std::string error;
};
// A weighing of a table: the scale's answers and what the driver makes of them.
struct WeighCase {
  const char* name;
  std::vector<Bytes> answer;
  Outcome want;
};

Outcome outcome(const Result<Reading>& r) { return r ? Outcome{*r, ""} : Outcome{std::nullopt, r.error().Text()}; }
// The error text is compared in both directions: a wanted reading has an empty text, so an
// unexpected error shows up here with its message. The ASSERT leaves only this helper, and the
// caller goes on with its remaining checks.
void expectOutcome(const Result<Reading>& got, const Outcome& want) {
  Outcome o = outcome(got);
  EXPECT_EQ(o.error, want.error);
  if (want.reading) {
    ASSERT_TRUE(o.reading);
    // The weight is compared alone first, so that a wrong conversion shows both numbers before the
    // whole reading is compared.
    EXPECT_EQ(o.reading->Weight, want.reading->Weight);
    EXPECT_EQ(*o.reading, *want.reading);
  }
}

// Arguments follow the field order of Reading: weight in grams, stable, zero, tare flag, tare
// weight in grams, overload.
Reading R(int64_t w, bool stable, bool zero = false, bool tare = false, int64_t tareW = 0, bool over = false) {
  return {w, stable, zero, tare, tareW, over};
}

// Cuts a frame at the given offsets to imitate an answer that arrives over several reads. With
// offsets {3, 11} the pieces are bytes 0–2, 3–10 and 11 to the end. Offsets must ascend and stay
// within the frame, or the iterator ranges are invalid.
std::vector<Bytes> split(const Bytes& b, std::vector<size_t> at) {
  std::vector<Bytes> out;
  size_t from = 0;
  // The frame's end serves as the last offset; without it the tail would be lost.
  at.push_back(b.size());
  for (size_t to : at) {
    out.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
    from = to;
  }
  return out;
}

// ---- CAS CL ----

Bytes casIdentity(int model, int version, int build, std::string region) {
  Bytes d(16, 0);
  // The model is little-endian: 3000 is 0x0BB8, so byte 1 holds B8 and byte 2 holds 0B.
  d[1] = static_cast<uint8_t>(model), d[2] = static_cast<uint8_t>(model >> 8);
  d[6] = static_cast<uint8_t>(version), d[8] = static_cast<uint8_t>(build);
  // A region of any other length leaves both bytes zero.
  if (region.size() == 2) d[14] = static_cast<uint8_t>(region[0]), d[15] = static_cast<uint8_t>(region[1]);
  return d;
}

TEST(CasCL, WeighConversionsAndFaults) {
  auto state = [](CasState s) { return std::vector<Bytes>{casFrame('W', 'N', casStateData(s))}; };
  // The raw number counts units of 10^-D kg, so grams are raw × 10^(3−D). With D=4, 125 is 12.5 g
  // and becomes 13, while −125 becomes −13: halves move away from zero. With D=6, 1500 is 1.5 g
  // and becomes 2. The tare uses the same scaling: 50 with D=2 is 500 g.
  std::vector<WeighCase> cases = {
      {"grams", state({.weightRaw = 1234}), {R(1234, true)}},
      {"D=4 rounds 12.5 away from zero", state({.decimals = 4, .weightRaw = 125}), {R(13, true)}},
      {"D=4 negative", state({.decimals = 4, .weightRaw = -125}), {R(-13, true)}},
      {"D=2", state({.decimals = 2, .weightRaw = 123}), {R(1230, true)}},
      {"D=0 and D=6", state({.decimals = 6, .weightRaw = 1500}), {R(2, true)}},
      {"overload is never stable", state({.status = 2, .weightRaw = 1}), {R(1, false, false, false, 0, true)}},
      {"zero", state({.status = 0, .stable = 0}), {R(0, false, true)}},
      {"tare", state({.tare = 1, .decimals = 2, .tareRaw = 50, .weightRaw = 10}), {R(100, true, false, true, 500)}},
      {"kilograms only", state({.unit = 1}), {std::nullopt, "весы передают вес не в килограммах (единица 1)"}},
      {"seven decimals", state({.decimals = 7}), {std::nullopt, "весы отвечают неразборчиво: 7 знаков после запятой у веса"}},
      {"short state", {casFrame('W', 'N', Bytes(2, 0))}, {std::nullopt, "весы отвечают неразборчиво: состояние короче 30 байт: 00 00"}},
      {"refusal", {casFrame('N', 'N', B({1, 7}))}, {std::nullopt, "весы ответили ошибкой 7"}},
      {"refusal without data", {casFrame('N', 'N', {})}, {std::nullopt, "весы ответили ошибкой 0"}},
      {"silence", {}, {std::nullopt, "весы не отвечают"}},
      {"noise", {B("noise")}, {std::nullopt, "весы отвечают неразборчиво: вместо кадра пришло 6E 6F 69 73 65"}},
      {"an answer to another command is ignored", {casFrame('W', 'V', Bytes(16, 0)), casFrame('W', 'N', casStateData({.weightRaw = 5}))}, {R(5, true)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Byte 1 of the request is the command. The identification request gets a valid frame so that
    // the greeting passes, and the case's own answer is kept for the weighing.
    auto o = open(casCLDriver(), [&](const Bytes& req) {
      return req[1] == 'V' ? std::vector<Bytes>{casFrame('W', 'V', casIdentity(1, 2, 3, ""))} : c.answer;
    });
    expectOutcome(run(o.session->Weigh()), c.want);
    // The greeting has already written its request, so the weight request is the last write. It is
    // checked in the failing cases too.
    EXPECT_EQ(o.link->writes.back(), B({0x52, 0x4E, 0, 0, 0, 0, 0x2C, 0, 0, 0x3A, 0x3A, 0xA0, 0x0D}));
  }
}

TEST(CasCL, BadChecksumFailsAtOnce) {
  auto o = open(casCLDriver(), [](const Bytes& req) {
    // The last argument spoils the checksum, and does so only for the weight answer. A spoiled
    // greeting would fail in open() before the point under test.
    return std::vector<Bytes>{casFrame('W', req[1], req[1] == 'V' ? Bytes(16, 0) : Bytes(30, 0), req[1] == 'N')};
  });
  // Taken after the greeting, so that the comparison below covers the weighing alone. An unchanged
  // value means the driver did not wait for another frame once the checksum had failed.
  Duration before = o.link->elapsed;
  auto r = run(o.session->Weigh());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrGarbled));
  EXPECT_TRUE(r.error().Text().starts_with("весы отвечают неразборчиво: не сходится контрольная сумма кадра 57 4E 00"));
  EXPECT_EQ(o.link->elapsed, before);
}

TEST(CasCL, Greeting) {
  auto o = open(casCLDriver(), [](const Bytes& req) {
    return std::vector<Bytes>{casFrame('W', req[1], casIdentity(3000, 12, 5, "RU"))};
  });
  // Version 12 is shown as 1.2 and build 5 follows it, which gives 1.2.5; the region's two letters
  // come first.
  EXPECT_EQ(o.session->Describe(), "модель 3000, прошивка RU 1.2.5");

  // Refused twice: the weight state alone greets the scale.
  auto refusing = std::make_shared<ScriptLink>([](const Bytes& req) {
    return std::vector<Bytes>{req[1] == 'V' ? casFrame('N', 'V', B({3})) : casFrame('W', 'N', casStateData({}))};
  });
  auto s = greet(casCLDriver(), refusing);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->Describe(), "");
  // Two refused identification requests and one weight request.
  EXPECT_EQ(refusing->writes.size(), 3u);

  // Silence ends the greeting at once.
  auto silent = std::make_shared<ScriptLink>([](const Bytes&) { return std::vector<Bytes>{}; });
  auto r = greet(casCLDriver(), silent);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNoAnswer));
  EXPECT_EQ(silent->writes.size(), 1u);
}

// ---- CAS CL5000 ----

ScriptLink::Respond cl5000(std::string identity, std::function<std::vector<Bytes>()> weight) {
  // Identity and weight source are captured by value, since the returned function outlives this
  // call. Any request other than the identification one is taken for a weight request.
  return [identity, weight](const Bytes& req) {
    if (asText(req) == "R45F03,00\n") return std::vector<Bytes>{cl5000Answer("45F03", identity)};
    return weight();
  };
}

// Answers successive weight requests with successive entries and starts again after the last, so a
// list of one repeats for ever. The list must not be empty, as the index is taken modulo its size.
std::function<std::vector<Bytes>()> weights(std::vector<std::string> data) {
  // The position sits behind a shared pointer because std::function may be copied: the copies then
  // advance one common counter. It also lets the non-mutable lambda change it.
  auto next = std::make_shared<size_t>(0);
  return [data, next] { return std::vector<Bytes>{cl5000Answer("45F04", data[(*next)++ % data.size()])}; };
}

TEST(CasCL5000, Greeting) {
  struct Case {
    const char* name;
    std::vector<Bytes> answer;
    std::string describe, error;
  };
  // The scale sends its firmware version as text written in hex digits. The driver decodes it when
  // the bytes are readable text and otherwise shows the digits as received, as with 01ff.
  std::string fw = HexEncode("1.23");
  std::vector<Case> cases = {
      {"firmware and capacity", {cl5000Answer("45F03", "K=0.C=2.F=" + fw)}, "прошивка 1.23, НПВ 30 кг", ""},
      {"firmware that is not text", {cl5000Answer("45F03", "K=0.F=01ff")}, "прошивка 01ff", ""},
      {"unknown class", {cl5000Answer("45F03", "K=0.C=9")}, "", ""},
      {"pounds", {cl5000Answer("45F03", "K=1.C=2")}, "", "весы передают вес не в килограммах (единица \"1\")"},
      {"error answer", {B("R45:E03\n")}, "", "весы ответили ошибкой E03"},
      {"bad checksum", {cl5000Answer("45F03", "K=0", true)}, "",
       "весы отвечают неразборчиво: не сходится контрольная сумма ответа \"W45F03,00L003:K=0G\""},
      {"field without a value", {cl5000Answer("45F03", "K=0.abc")}, "",
       "весы отвечают неразборчиво: поле \"abc\" в ответе \"W45F03,00L007:K=0.abc\\b\""},
      {"a stray line", {B("hello\n")}, "", "весы отвечают неразборчиво: вместо ответа пришло \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto link = std::make_shared<ScriptLink>([&](const Bytes&) { return c.answer; });
    auto s = greet(casCL5000Driver(), link);
    EXPECT_EQ(link->writes.front(), B("R45F03,00\n"));
    // An empty error marks a greeting that should succeed. An unknown class still counts as
    // success and merely leaves the capacity out of the description.
    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error().Text();
      EXPECT_EQ((*s)->Describe(), c.describe);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), c.error);
      // Anything but silence is asked once more.
      EXPECT_EQ(link->writes.size(), c.error.starts_with("весы передают") ? 1u : 2u);
    }
  }
}

TEST(CasCL5000, StabilityFromFiveWeights) {
  // 1000, 1002, 999, 1001, 1000 g with class 1 (swing 5 g), then 1010 g.
  auto o = open(casCL5000Driver(), cl5000("K=0.C=1", weights({"W=3E8.w=3", "W=3EA.w=3", "W=3E7.w=3", "W=3E9.w=3",
                                                                 "W=3E8.w=3", "W=3F2.w=3"})));
  std::vector<bool> stable;
  for (int i = 0; i < 6; ++i) {
    auto r = run(o.session->Weigh());
    ASSERT_TRUE(r) << r.error().Text();
    stable.push_back(r->Stable);
  }
  // The first four readings lack the five weights needed. The fifth sees 999 to 1002 g, a swing of
  // 3 g within the allowed 5. The sixth brings 1010 g against a low of 999, a swing of 11 g, and
  // stability is lost again.
  EXPECT_EQ(stable, (std::vector<bool>{false, false, false, false, true, false}));
  EXPECT_EQ(o.link->writes.back(), B("R45F04,00\n"));
}

TEST(CasCL5000, Weights) {
  struct Case {
    const char* name;
    std::string data;
    Outcome want;
  };
  // W is the weight in hex and w its number of decimals in kilograms. FFFFFFFF is −1 in 32-bit
  // two's complement, so with w=0 it means −1 kg, or −1000 g. Hex 1771 is 6001, which with w=3 is
  // 6001 g and exceeds the capacity of class 0. Nine hex digits no longer fit 32 bits and are
  // rejected instead of being cut short. No reading here is stable, because one weighing cannot
  // fill the window of five.
  std::vector<Case> cases = {
      {"negative", "W=FFFFFFFF.w=0", {R(-1000, false)}},
      {"over capacity", "W=1771.w=3", {R(6001, false, false, false, 0, true)}},
      {"zero", "W=0.w=2", {R(0, false, true)}},
      {"lower-case hex", "W=3e8.w=3", {R(1000, false)}},
      {"no weight", "w=3", {std::nullopt, "весы отвечают неразборчиво: в ответе нет веса"}},
      {"weight not hex", "W=xyz.w=3", {std::nullopt, "весы отвечают неразборчиво: вес \"xyz\""}},
      {"weight over 32 bits", "W=100000000.w=3", {std::nullopt, "весы отвечают неразборчиво: вес \"100000000\""}},
      {"seven decimals", "W=1.w=7", {std::nullopt, "весы отвечают неразборчиво: \"7\" знаков после запятой у веса"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = open(casCL5000Driver(), cl5000("K=0.C=0", weights({c.data})));
    expectOutcome(run(o.session->Weigh()), c.want);
  }
}

// ---- MERTECH ----

Bytes identity(std::string json) { return B({0, 0}) + B(json); }

TEST(Mertech, Greeting) {
  struct Case {
    const char* name;
    std::vector<Bytes> identify;
    std::string describe;
  };
  // The description is a convenience, so a greeting succeeds without it. Spaces around the model
  // are trimmed, while a control character, an overlong name, broken JSON or a refused
  // identification leaves it empty.
  std::vector<Case> cases = {
      {"model and version", {mertechFrame(0x17, 0, identity(R"({"scaleModel":" M-ER 725 ","serviceAppVersion":"1.4"})"))}, "M-ER 725, версия 1.4"},
      {"no version", {mertechFrame(0x17, 0, identity(R"({"scaleModel":"M-ER 725"})"))}, "M-ER 725"},
      {"model with a control character", {mertechFrame(0x17, 0, identity("{\"scaleModel\":\"M\\u0001\"}"))}, ""},
      {"model of 60 characters", {mertechFrame(0x17, 0, identity(R"({"scaleModel":")" + std::string(60, 'M') + "\"}"))}, ""},
      {"not JSON", {mertechFrame(0x17, 0, identity("{"))}, ""},
      {"identification refused", {mertechFrame(0x17, 5, {})}, ""},
      {"answer split over reads", split(mertechFrame(0x17, 0, identity(R"({"scaleModel":"M-ER 725 C"})")), {3, 11}), "M-ER 725 C"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Byte 7 is the command. Other requests get a valid weight, so a greeting that turns to the
    // weight after a failed identification can still finish.
    auto o = open(mertechDriver(), [&](const Bytes& req) {
      return req[7] == 0x17 ? c.identify : std::vector<Bytes>{mertechFrame(0x41, 0, mertechWeight(1, 0, 1))};
    });
    ASSERT_TRUE(o.session);
    EXPECT_EQ(o.session->Describe(), c.describe);
    EXPECT_EQ(o.link->writes.front(), B({4, 0, 0, 0, 2, 2, 0xFF, 0x17}));
  }
}

TEST(Mertech, Weights) {
  // The third argument of mertechWeight carries the flags: 0x07 sets stable, zero and tare
  // together. In 0x21 the stable bit is set beside overload, and the reading must still come out
  // unstable. Stray bytes before a frame are skipped.
  std::vector<WeighCase> cases = {
      {"stable zero with tare", {mertechFrame(0x41, 0, mertechWeight(-250, 100, 0x07))}, {R(-250, true, true, true, 100)}},
      {"stable and overload", {mertechFrame(0x41, 0, mertechWeight(99999, 0, 0x21))}, {R(99999, false, false, false, 0, true)}},
      {"noise first", {B("\x05\x00\x00\x00\x01junk"), mertechFrame(0x41, 0, mertechWeight(7, 0, 0))}, {R(7, false)}},
      {"short", {mertechFrame(0x41, 0, B({1, 2}))}, {std::nullopt, "весы отвечают неразборчиво: ответ короче 9 байт: 01 02"}},
      {"refused", {mertechFrame(0x41, 3, {})}, {std::nullopt, "весы ответили ошибкой 3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = open(mertechDriver(), [&](const Bytes& req) {
      // An empty JSON object is enough to open the session.
      return req[7] == 0x17 ? std::vector<Bytes>{mertechFrame(0x17, 0, identity("{}"))} : c.answer;
    });
    expectOutcome(run(o.session->Weigh()), c.want);
    EXPECT_EQ(o.link->writes.back(), B({4, 0, 0, 0, 2, 2, 0xFF, 0x41}));
  }
}

// ---- Массa-K ----

Bytes weight100(int64_t raw, int division, int stable = 1, int net = 0, int zero = 0) {
  // With the command byte and the four-byte raw weight this makes nine bytes, the shortest weight
  // answer the driver accepts. On the wire net comes before zero.
  return B({0x24}) + le32(raw) + B({division, stable, net, zero});
}

TEST(MassaK, WeightsAndConversions) {
  // The division code picks the step: 0 is 0.1 g, 1 is 1 g, 2 is 10 g, 3 is 100 g and 4 is 1 kg.
  // At code 0, 15 is 1.5 g and becomes 2, while 14 becomes 1, with the same rounding mirrored
  // below zero. The tare follows the nine bytes and shares the step, so 15 at code 2 is 150 g.
  // 3000000 fits the raw field, but at 1 kg it makes 3000000000 g and is refused. A frame with a
  // bad checksum is passed over here, and the good one behind it is used.
  std::vector<WeighCase> cases = {
      {"0.1 g: 15 → 2", {massaKFrame(weight100(15, 0))}, {R(2, true)}},
      {"0.1 g: 14 → 1", {massaKFrame(weight100(14, 0))}, {R(1, true)}},
      {"0.1 g: −15 → −2", {massaKFrame(weight100(-15, 0))}, {R(-2, true)}},
      {"0.1 g: −14 → −1", {massaKFrame(weight100(-14, 0))}, {R(-1, true)}},
      {"10 g and 100 g", {massaKFrame(weight100(12, 3))}, {R(1200, true)}},
      {"1 kg", {massaKFrame(weight100(3, 4))}, {R(3000, true)}},
      {"net with tare", {massaKFrame(weight100(250, 2, 0, 1, 0) + le32(15))}, {R(2500, false, false, true, 150)}},
      {"zero", {massaKFrame(weight100(0, 1, 1, 0, 1))}, {R(0, true, true)}},
      {"division 5", {massaKFrame(weight100(1, 5))}, {std::nullopt, "весы передают вес не в килограммах: неизвестная цена деления 5"}},
      {"out of range", {massaKFrame(weight100(3000000, 4))}, {std::nullopt, "весы отвечают неразборчиво: вес 3000000000 вне диапазона"}},
      {"short", {massaKFrame(B({0x24, 1, 0}))}, {std::nullopt, "весы отвечают неразборчиво: ответ на вес короче 9 байт: 24 01 00"}},
      {"error code", {massaKFrame(B({0x28, 0x0A}))}, {std::nullopt, "весы ответили ошибкой 0A"}},
      {"not supported", {massaKFrame(B({0xF0}))}, {std::nullopt, "весы ответили ошибкой «неизвестная команда»"}},
      {"garbage, bad checksum, then the frame",
       {B("\x13\x37"), massaKFrame(weight100(9, 1), true), massaKFrame(weight100(10, 1))}, {R(10, true)}},
      {"split over reads", split(massaKFrame(weight100(11, 1)), {2, 9}), {R(11, true)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Byte 5 is the command. A short identity answer satisfies the greeting, and the rest goes to
    // the case.
    auto o = open(massaK100Driver(), [&](const Bytes& req) {
      return req[5] == 0x20 ? std::vector<Bytes>{massaKFrame(B({0x21, 1, 0, 0, 0}))} : c.answer;
    });
    expectOutcome(run(o.session->Weigh()), c.want);
    EXPECT_EQ(o.link->writes.back(), B({0xF8, 0x55, 0xCE, 0x01, 0x00, 0x23, 0x23, 0x00}));
  }
}

TEST(MassaK, UnfinishedAnswerShowsAtMost32Bytes) {
  auto o = open(massaK100Driver(), [](const Bytes& req) {
    if (req[5] == 0x20) return std::vector<Bytes>{massaKFrame(B({0x21, 1, 0, 0, 0}))};
    // The header announces 0x40, or 64, bytes of body but just 40 follow, so the frame stays
    // incomplete and the driver waits until its time runs out.
    return std::vector<Bytes>{B({0xF8, 0x55, 0xCE, 0x40, 0}) + Bytes(40, 0x11)};
  });
  auto r = run(o.session->Weigh());
  ASSERT_FALSE(r);
  // Of the 45 bytes received the message shows 32: the five header bytes and 27 of the body.
  EXPECT_EQ(r.error().Text(), "весы отвечают неразборчиво: вместо кадра пришло F8 55 CE 40 00" + [] {
    std::string s;
    for (int i = 0; i < 27; ++i) s += " 11";
    return s;
  }());
  // The greeting was answered without delay, so the 2 s belong to the weighing.
  EXPECT_EQ(o.link->elapsed, 2s);
}

TEST(MassaK, Greeting100) {
  // The number 42 precedes the name, which is in CP1251 and padded with spaces that the driver
  // must trim.
  Bytes name = B({0x21}) + le32(42) + EncodeCP1251(" Весы МК-15 ") + B({0, 0});
  std::string lines;
  // Builds ten lines with the version at index 6, the seventh. The conditional gives that line no
  // line break, so the next statement inserts one after it; otherwise lines seven and eight would
  // run together.
  for (int i = 0; i < 10; ++i) lines += i == 6 ? "2.15" : "строка " + std::to_string(i) + (i < 9 ? "\r\n" : "");
  lines.insert(lines.find("2.15") + 4, "\r\n");
  struct Case {
    const char* name;
    std::function<std::vector<Bytes>(uint8_t)> answer;
    std::string describe;
    std::vector<uint8_t> asked;
  };
  auto unsupported = massaKFrame(B({0xF0}));
  // The last column lists the command bytes in the order they must be sent. The driver stops at
  // the first useful answer and does not repeat a command the scale calls unknown.
  std::vector<Case> cases = {
      {"name and number", [&](uint8_t) { return std::vector<Bytes>{massaKFrame(name)}; }, "Весы МК-15, № 42", {0x20}},
      {"version from the 7th line",
       [&](uint8_t c) { return std::vector<Bytes>{c == 0x20 ? unsupported : massaKFrame(B({0x76}) + EncodeCP1251(lines))}; },
       "версия 2.15", {0x20, 0x75}},
      {"neither: a weight request",
       [&](uint8_t c) { return std::vector<Bytes>{c == 0x23 ? massaKFrame(weight100(1, 1)) : unsupported}; },
       "", {0x20, 0x75, 0x23}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = open(massaK100Driver(), [&](const Bytes& req) { return c.answer(req[5]); });
    ASSERT_TRUE(o.session);
    EXPECT_EQ(o.session->Describe(), c.describe);
    std::vector<uint8_t> asked;
    for (const auto& w : o.link->writes) asked.push_back(w[5]);
    EXPECT_EQ(asked, c.asked);
  }
  // Silence is not "unanswered": it goes back to the hub.
  auto silent = std::make_shared<ScriptLink>([](const Bytes&) { return std::vector<Bytes>{}; });
  auto r = greet(massaK100Driver(), silent);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNoAnswer));
  // The whole 2 s pass although greet() hands Open 250 ms, so that limit does not shorten the wait
  // for this driver.
  EXPECT_EQ(silent->elapsed, 2s);
}

TEST(MassaK, Greeting1C) {
  // The answer to the first request carries three bytes after its code, too few for a terminal
  // number. The driver must then fall back on a weight request, which makes two writes and leaves
  // the description empty.
  auto weight = [](uint8_t c) {
    return c == 0xA0 ? massaKFrame(B({0x10}) + le32(125) + B({1, 1})) : massaKFrame(B({0x50, 7, 0, 0}));
  };
  auto short90 = open(massaK1CDriver(), [&](const Bytes& req) { return std::vector<Bytes>{weight(req[5])}; });
  EXPECT_EQ(short90.session->Describe(), "");
  EXPECT_EQ(short90.link->writes.size(), 2u);
  expectOutcome(run(short90.session->Weigh()), {R(125, true)});
  EXPECT_EQ(short90.link->writes.back(), B({0xF8, 0x55, 0xCE, 0x01, 0x00, 0xA0, 0xA0, 0x00}));

  auto numbered = open(massaK1CDriver(), [](const Bytes&) {
    return std::vector<Bytes>{massaKFrame(B({0x50, 7, 1, 0, 0}))};
  });
  // The number is little-endian: 07 01 00 00 is 7 + 256 = 263.
  EXPECT_EQ(numbered.session->Describe(), "терминал № 263");
}

TEST(MassaK, BrokenConnectionIsRedialedOnce) {
  auto o = open(massaK100Driver(), [](const Bytes& req) {
    return std::vector<Bytes>{req[5] == 0x20 ? massaKFrame(B({0x21, 0, 0, 0, 0})) : massaKFrame(weight100(5, 1))};
  });
  // Queued after open(), so that the weighing meets the error and not the greeting. The driver
  // must redial, repeat the request and return the reading as if nothing had happened.
  o.link->readErrors.push_back(net::IOError("read", "10.0.0.9:5001", asio::error::connection_reset));
  expectOutcome(run(o.session->Weigh()), {R(5, true)});
  EXPECT_EQ(o.link->redials, 1);

  // Garbled answers are not a broken link.
  o.link->readErrors.push_back(Errorf("{}: шум", ErrGarbled));
  EXPECT_FALSE(run(o.session->Weigh()));
  // Still the one redial from the first half: the garbled error is returned without reconnecting.
  EXPECT_EQ(o.link->redials, 1);
}

}  // namespace
}  // namespace zm::scales
