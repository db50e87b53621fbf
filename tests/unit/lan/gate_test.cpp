#include <thread>

#include <gtest/gtest.h>

#include "core/encoding.hpp"
#include "core/json.hpp"
#include "lan/gate.hpp"

namespace zm::lan {
namespace {

using namespace std::chrono_literals;

constexpr char kSecret[] = "device-secret";
constexpr char kDevice[] = "dev-1";
constexpr int64_t kCompany = 7701;

// 2026-03-01 10:00:00 UTC.
const Time kStart = Time(std::chrono::seconds(1772359200));

struct GateRig {
  Identity id{kSecret, kDevice, kCompany};
  Time now = kStart;
  Gate gate{[this] { return id; }, [this] { return now; }};
};

int64_t unixSeconds(Time t) { return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count(); }

std::string ticketJSON(std::string connector, std::string terminal, int64_t company, int64_t exp, std::string nonce) {
  return json::Write(json::Object{{"connectDeviceId", connector}, {"tsdDeviceId", terminal}, {"companyId", company},
                                  {"exp", exp}, {"nonce", nonce}});
}

std::string ticket(std::string nonce = "n1", int64_t exp = unixSeconds(kStart + 5min), std::string terminal = "tsd-1",
                   std::string connector = kDevice, int64_t company = kCompany) {
  return signToken(derivedKey(kSecret, kTicketLabel), ticketJSON(connector, terminal, company, exp, nonce));
}

TEST(Gate, RefusesBadTickets) {
  std::string good = ticket();
  std::string body = good.substr(0, good.find('.'));
  std::string sig = good.substr(good.find('.') + 1);
  std::string claims = ticketJSON(kDevice, "tsd-1", kCompany, unixSeconds(kStart + 5min), "n1");
  auto signedWith = [&](std::string_view label, std::string json) {
    return signToken(derivedKey(kSecret, label), std::move(json));
  };
  struct Case {
    const char* name;
    std::string ticket;
    Error want;
  };
  const Case cases[] = {
      {"no dot", body + sig, ErrBadSignature},
      {"padding in the claims", body + "=." + sig, ErrBadSignature},
      {"padding in the signature", good + "=", ErrBadSignature},
      {"two dots", good + ".x", ErrBadSignature},
      {"signature of other claims", Base64URLEncode(ticketJSON(kDevice, "tsd-2", kCompany, unixSeconds(kStart + 5min), "n1")) + "." + sig, ErrBadSignature},
      {"signature cut short", good.substr(0, good.size() - 1), ErrBadSignature},
      {"another secret", signToken(derivedKey("other", kTicketLabel), claims), ErrBadSignature},
      {"signed as a pass", signedWith(kPassLabel, claims), ErrBadSignature},
      {"claims not an object", signedWith(kTicketLabel, "[1]"), ErrBadSignature},
      {"company as text", signedWith(kTicketLabel, R"({"connectDeviceId":"dev-1","tsdDeviceId":"t","companyId":"7701","exp":1,"nonce":"n"})"), ErrBadSignature},
      {"no terminal", ticket("n1", unixSeconds(kStart + 5min), ""), ErrBadSignature},
      {"no nonce", ticket(""), ErrBadSignature},
      {"expired", ticket("n1", unixSeconds(kStart) - 1), ErrExpired},
      {"another computer", ticket("n1", unixSeconds(kStart + 5min), "tsd-1", "dev-2"), ErrOtherConnector},
      {"another company", ticket("n1", unixSeconds(kStart + 5min), "tsd-1", kDevice, 7702), ErrOtherCompany},
  };
  for (const auto& c : cases) {
    GateRig rig;
    auto r = rig.gate.Admit(c.ticket, "");
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(c.want)) << c.name << ": " << r.error().Text();
  }
}

TEST(Gate, NothingAdmittedWithoutBindingOrToken) {
  GateRig rig;
  EXPECT_TRUE(rig.gate.Admit("", "").error().Is(ErrBadSignature));
  rig.id.Secret = "";
  EXPECT_TRUE(rig.gate.Admit(ticket(), "").error().Is(ErrOtherConnector));
  rig.id = {kSecret, "", kCompany};
  EXPECT_TRUE(rig.gate.Admit(ticket(), "").error().Is(ErrOtherConnector));
}

TEST(Gate, TicketOnceThenPassesUntilExpiry) {
  GateRig rig;
  rig.now = kStart + 400ms;  // the pass drops the fraction of a second
  auto first = rig.gate.Admit(ticket(), "");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Terminal, "tsd-1");
  auto second = rig.gate.Admit(ticket(), "");
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrTicketUsed));

  // The pass: our keys in order, 12 hours in whole seconds, our own label.
  auto opened = openToken(derivedKey(kSecret, kPassLabel), first->Pass);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, R"({"connectDeviceId":"dev-1","tsdDeviceId":"tsd-1","companyId":7701,"exp":1772402400})");
  EXPECT_FALSE(rig.gate.Admit(first->Pass, "")) << "a pass is no ticket";

  // A pass may be used again and again, and brings a new pass each time.
  rig.now = kStart + 11h;
  auto again = rig.gate.Admit("", first->Pass);
  ASSERT_TRUE(again);
  EXPECT_NE(again->Pass, first->Pass);
  EXPECT_TRUE(rig.gate.Admit("", first->Pass));
  rig.now = kStart + 12h;
  EXPECT_TRUE(rig.gate.Admit("", first->Pass)) << "valid through its last second";
  rig.now = kStart + 12h + 1ms;
  EXPECT_TRUE(rig.gate.Admit("", first->Pass).error().Is(ErrExpired));

  // A new binding makes every earlier token worthless.
  rig.now = kStart + 11h;
  rig.id.Secret = "new-secret";
  EXPECT_TRUE(rig.gate.Admit("", first->Pass).error().Is(ErrBadSignature));
}

TEST(Gate, UsedTicketStaysRefusedAfterItsNonceIsForgotten) {
  GateRig rig;
  std::string t = ticket("n1", unixSeconds(kStart + 1min));
  ASSERT_TRUE(rig.gate.Admit(t, ""));
  rig.now = kStart + 1min + 61s;
  // The nonce was pruned by this check; the expiry still refuses the ticket.
  EXPECT_TRUE(rig.gate.Admit(t, "").error().Is(ErrExpired));
  EXPECT_TRUE(rig.gate.Admit(ticket("n2", unixSeconds(kStart + 10min)), "")) << "a fresh ticket passes";
}

TEST(Gate, RevokedTerminalRefusedForTwelveHours) {
  GateRig rig;
  auto admitted = rig.gate.Admit(ticket("n1"), "");
  ASSERT_TRUE(admitted);
  rig.gate.Revoke("tsd-1");
  EXPECT_TRUE(rig.gate.Admit("", admitted->Pass).error().Is(ErrTerminalRevoked));
  EXPECT_TRUE(rig.gate.Admit(ticket("n2"), "").error().Is(ErrTerminalRevoked));
  EXPECT_TRUE(rig.gate.Admit(ticket("n3", unixSeconds(kStart + 5min), "tsd-2"), "")) << "others are not affected";

  rig.now = kStart + 12h;
  std::string fresh = ticket("n4", unixSeconds(rig.now + 5min));
  EXPECT_TRUE(rig.gate.Admit(fresh, "")) << rig.gate.Admit(fresh, "").error().Text();
}

TEST(Gate, OneTicketAdmitsOneOfManyConnections) {
  GateRig rig;
  std::string t = ticket();
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (rig.gate.Admit(t, "")) ++admitted;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(admitted, 1);
}

}  // namespace
}  // namespace zm::lan
