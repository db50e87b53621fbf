/*
 * Checks dialing over real loopback sockets and the wording of network errors. The dialing tests
 * make an io_context, drive one Dial coroutine at a time to its end through run, and look at the
 * Result it leaves. The error test needs no socket: it builds errors from asio codes and checks
 * the kind that Is matches and the Russian text.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "net/dial.hpp"
#include "platform/system_error.hpp"
#include "support/coro.hpp"

namespace zm::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

template <class T>
T run(asio::io_context& ioc, asio::awaitable<T> task) {
  return zm::testing::RunCoro(ioc, std::move(task));
}

TEST(Net, JoinHostPortBracketsIPv6) {
  EXPECT_EQ(JoinHostPort("10.0.0.5", 9100), "10.0.0.5:9100");
  EXPECT_EQ(JoinHostPort("fe80::1", 9100), "[fe80::1]:9100");
  EXPECT_EQ(JoinHostPort("printer.local", 1), "printer.local:1");
}

// The phrase and the system's own code name («… [ECONNREFUSED]» on Linux).
std::string refusedReason() { return platform::SystemReason(asio::error::connection_refused); }

TEST(Net, DialConnectsAndReportsRefusal) {
  asio::io_context ioc;
  // Port 0 lets the system pick a free port, read back below. No accept is needed: the kernel
  // completes the handshake for a listening socket.
  tcp::acceptor open(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  int port = open.local_endpoint().port();
  auto ok = run(ioc, Dial("127.0.0.1", port, 2s));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->remote_endpoint().port(), port);

  // With the listener gone the same port has nobody behind it, so the second dial is refused.
  open.close();
  auto refused = run(ioc, Dial("127.0.0.1", port, 2s));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrConnRefused));
  EXPECT_EQ(refused.error().Text(),
            "не удалось подключиться к 127.0.0.1:" + std::to_string(port) + ": " + refusedReason());
}

TEST(Net, DialEndsWithItsScope) {
  asio::io_context ioc;
  auto scope = Scope::Make();
  // Canceled before the dial starts, so the outcome does not hang on what listens on port 9.
  scope->Cancel(Error("выход"));
  auto r = run(ioc, Dial("127.0.0.1", 9, 2s, scope));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled));
}

TEST(Net, IOErrorKinds) {
  namespace e = asio::error;
  EXPECT_TRUE(IOError("read", "a:1", e::eof).Is(ErrEOF));
  EXPECT_TRUE(IOError("write", "a:1", e::timed_out).Is(ErrTimeout));
  EXPECT_TRUE(IOError("read", "a:1", e::operation_aborted).Is(ErrClosed));
  EXPECT_EQ(IOError("write", "a:1", e::timed_out).Text(),
            "не удалось отправить данные на a:1: " + platform::SystemReason(e::timed_out));
  EXPECT_EQ(IOError("read", "a:1", e::connection_reset).Text(),
            "не удалось получить данные от a:1: " + platform::SystemReason(e::connection_reset));
  // End of stream and an aborted operation get wording of their own in place of the system's
  // reason.
  EXPECT_EQ(IOError("read", "a:1", e::eof).Text(), "не удалось получить данные от a:1: соединение закрыто другой стороной");
  EXPECT_EQ(IOError("read", "a:1", e::operation_aborted).Text(), "не удалось получить данные от a:1: соединение закрыто");
}

}  // namespace
}  // namespace zm::net
