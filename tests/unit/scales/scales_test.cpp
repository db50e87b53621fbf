/*
 * Checks the scale helpers as plain functions: serial parameters become text and native settings,
 * a configured scale becomes an Info and then a one-line description, and names, errors and
 * readings go through their own rules. No port or socket is opened, since addresses and port names
 * are only data here. Texts shown to the user are compared whole, so a change of wording fails
 * these tests.
 */
#include <gtest/gtest.h>

#include "scales/link.hpp"
#include "scales/scales.hpp"

namespace zm::scales {
namespace {

using namespace std::chrono_literals;

TEST(Scales, SerialModeText) {
  EXPECT_EQ((SerialMode{9600, 8, "N", 1}).Text(), "9600 8N1");
  EXPECT_EQ((SerialMode{19200, 7, "E", 2}).Text(), "19200 7E2");
}

TEST(Scales, NativeModeAndWaits) {
  auto ok = nativeMode({9600, 8, "O", 2});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->parity, NativeMode::Parity::Odd);
  EXPECT_EQ(ok->stop, NativeMode::Stop::Two);
  // Parity is checked before stop bits.
  EXPECT_EQ(nativeMode({9600, 8, "M", 3}).error().Text(), "неизвестная чётность порта «M»");
  EXPECT_EQ(nativeMode({9600, 8, "N", 3}).error().Text(), "неизвестное число стоп-битов: 3");

  // Waits come out in whole milliseconds and not below one: 0 ms and 500 us are raised to 1 ms,
  // while 1700 us is cut to 1 ms instead of being rounded to 2.
  EXPECT_EQ(serialWait(0ms), 1ms);
  EXPECT_EQ(serialWait(500us), 1ms);
  EXPECT_EQ(serialWait(1700us), 1ms);
  EXPECT_EQ(serialWait(250ms), 250ms);
}

TEST(Scales, FromConfigAndDescribe) {
  // A scale configured as "network" ends up with no driver, and its stored model "что-то" gives
  // way to a fixed label.
  config::Scale network{"scale-tcp:10.0.0.7:5001", "Весы 2", "что-то", "network", "tcp", "10.0.0.7", 5001};
  Info n = fromConfig(network);
  EXPECT_EQ(n.Link, "network");
  EXPECT_EQ(n.Driver, "");
  EXPECT_EQ(n.Model, "Весы по сети");

  config::Scale cas{"scale-tcp:192.168.1.20:20304", "Весы 1", "старая", "cas-cl", "tcp", "192.168.1.20", 20304};
  Info c = fromConfig(cas);
  EXPECT_EQ(c.Driver, "cas-cl");
  EXPECT_EQ(c.Model, "CAS CL3000, CL5000J");

  config::Scale retired{"k", "В", "", "mertech-m-er-725", "tcp", "h", 1112};
  EXPECT_EQ(fromConfig(retired).Model, "MERTECH M-ER 725");

  // An id that is not recognised keeps the stored model; a recognised one, as with "старая" above,
  // has it replaced.
  config::Scale unknown{"k", "В", "Своя модель", "somebody-else", "tcp", "h", 1};
  EXPECT_EQ(fromConfig(unknown).Model, "Своя модель");

  Info tcp = fromConfig(cas);
  tcp.Model = "CAS CL5000";
  EXPECT_EQ(Describe(tcp), "Весы 1 · CAS CL5000 · сеть 192.168.1.20:20304");
  // An empty Model is left out together with its separator, and a serial link shows the port name
  // with no word before it.
  Info serial{"scale-serial:COM4", "Весы 1", "", "", "", "serial", "", 0, "COM4"};
  EXPECT_EQ(Describe(serial), "Весы 1 · COM4");
  Info v6{"k", "В", "М", "", "", "tcp", "fe80::1", 5001, ""};
  EXPECT_EQ(Describe(v6), "В · М · сеть fe80::1:5001");
}

TEST(Scales, CleanName) {
  struct Case {
    std::string in, out;
  };
  // The length limit counts characters, not bytes: "Ж" plus 47 "x" is 48 characters in 49 bytes
  // and passes, while 49 "x" gives an empty name. Blanks at the ends are trimmed, but a control
  // character or ";" inside rejects the whole name.
  std::vector<Case> cases = {
      {"  M-ER 725 (v2.1)/A+B_C  ", "M-ER 725 (v2.1)/A+B_C"},
      {"\xc2\xa0Весы МК\xc2\xa0", "Весы МК"},
      {"ab\x01" "cd", ""},
      {"ab\tcd", ""},
      {std::string(48, 'x'), std::string(48, 'x')},
      {std::string(49, 'x'), ""},
      {"Ж" + std::string(47, 'x'), "Ж" + std::string(47, 'x')},
      {"a;b", ""},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanName(c.in), c.out) << c.in;
}

TEST(Scales, ErrorValues) {
  EXPECT_EQ(MakeRefusedError(7, "").Text(), "весы ответили ошибкой 7");
  // The device's own code text wins over the number; the number is printed when that text is
  // empty.
  EXPECT_EQ(MakeRefusedError(10, "0A").Text(), "весы ответили ошибкой 0A");
  Error cause("dial tcp 1.2.3.4:5: connection refused");
  Error link = MakeLinkError("refused", cause);
  EXPECT_EQ(link.Text(), "refused: dial tcp 1.2.3.4:5: connection refused");
  EXPECT_TRUE(link.Is(cause));
  ASSERT_TRUE(link.As<LinkError>());
  EXPECT_EQ(link.As<LinkError>()->Reason, "refused");
  EXPECT_EQ(MakeLinkError("busy", std::nullopt).Text(), "busy");

  EXPECT_TRUE(passing(ErrNoAnswer));
  // The check looks through wrapping, so a garbled answer still counts as passing inside a longer
  // message.
  EXPECT_TRUE(passing(Errorf("{}: шум", ErrGarbled)));
  EXPECT_FALSE(passing(Errorf("{} (единица 1)", ErrWrongUnit)));
  EXPECT_FALSE(passing(MakeRefusedError(1, "")));
  EXPECT_FALSE(passing(link));
}

TEST(Scales, JSON) {
  EXPECT_EQ(json::Write(ToJSON(Reading{})),
            R"({"weight":0,"stable":false,"zero":false,"tare":false,"tareWeight":0,"overload":false})");
  // Empty and zero fields are left out here (link, host, port), whereas a default Reading above
  // writes its zeros and false values.
  Info serial{"scale-serial:COM4", "Весы", "CAS CL5000", "cas-cl5000", "", "serial", "", 0, "COM4"};
  EXPECT_EQ(json::Write(ToJSON(serial)),
            R"({"key":"scale-serial:COM4","name":"Весы","model":"CAS CL5000","driver":"cas-cl5000","kind":"serial","serial":"COM4"})");
}

}  // namespace
}  // namespace zm::scales
