/*
 * These tests check how the registry lists serial ports, looks up configured scales and tells
 * whether one can be reached. The fixture stores three scales in a temporary configuration, and a
 * test supplies its own port list. Connections go to a stub that refuses them, so no hardware or
 * network is needed.
 */
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "net/dial.hpp"
#include "platform/system_error.hpp"
#include "scales/registry.hpp"
#include "support/coro.hpp"
#include "support/temp_dir.hpp"

namespace zm::scales {
namespace {

namespace asio = boost::asio;
using zm::testing::TempDir;

// Parameters are taken by value: the coroutine frame then owns the host, even if the caller's
// string is gone before the awaitable runs.
asio::awaitable<Result<void>> refuse(std::string host, int port) {
  co_return Fail(net::IOError("dial", net::JoinHostPort(host, port), asio::error::connection_refused));
}

class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest() : cfg(std::make_shared<config::Config>(dir / "config.json", config::Environment{nullptr, "pc"})) {
    cfg->Update([](config::Data& d) {
      // The serial scale's port is spelled com3 while the port list says COM3, so finding it
      // depends on a comparison that ignores case. The third scale has a connection type the
      // registry does not know.
      d.Scales = std::vector<config::Scale>{
          {"scale-serial:COM3", "Весы", "", "cas-cl", "serial", "", 0, "com3"},
          {"scale-tcp:10.0.0.1:20304", "Сеть", "", "cas-cl5000", "tcp", "10.0.0.1", 20304},
          {"scale-x", "Странные", "", "", "bluetooth"},
      };
    });
  }

  Registry registry(SerialPortsFunc ports) {
    return Registry({cfg, std::move(ports), [](ScopePtr, std::string host, int port) { return refuse(host, port); }});
  }

  Result<void> check(const Registry& r, const std::string& key) {
    asio::io_context ioc;
    return zm::testing::RunCoro(ioc, r.Check(Scope::Make(), key));
  }

  // Must be declared before cfg, whose path is built from it in the constructor.
  TempDir dir;
  std::shared_ptr<config::Config> cfg;
};

TEST_F(RegistryTest, SerialPortsSorted) {
  auto r = registry([] { return Result<std::vector<std::string>>(std::vector<std::string>{"COM10", "COM2", "COM1"}); });
  // Ports sort by number, as plain text order would put COM10 before COM2. Linux names sort by
  // prefix first, then by number.
  EXPECT_EQ(r.SerialPorts(), (std::vector<std::string>{"COM1", "COM2", "COM10"}));
  auto linux = registry([] {
    return Result<std::vector<std::string>>(
        std::vector<std::string>{"/dev/ttyUSB10", "/dev/ttyS0", "/dev/ttyUSB2", "/dev/ttyACM0"});
  });
  EXPECT_EQ(linux.SerialPorts(),
            (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyS0", "/dev/ttyUSB2", "/dev/ttyUSB10"}));
  auto failing = registry([] { return Result<std::vector<std::string>>(Fail("нет доступа")); });
  // A failed listing gives an empty list, not an error.
  EXPECT_TRUE(failing.SerialPorts().empty());
  EXPECT_EQ(portNumber("com7"), 7);
  EXPECT_EQ(portNumber("COMX"), 0);
}

TEST_F(RegistryTest, Check) {
  auto listed = registry([] { return Result<std::vector<std::string>>(std::vector<std::string>{"COM1", "COM3"}); });
  auto none = registry([] { return Result<std::vector<std::string>>(std::vector<std::string>{}); });
  struct Case {
    // Held by reference, so both registries must outlive the table.
    const Registry& r;
    std::string key, error;
  };
  std::vector<Case> cases = {
      {listed, "scale-serial:COM3", ""},
      {none, "scale-serial:COM3", "порт com3 не найден: проверьте кабель и драйвер порта"},
      {listed, "scale-tcp:10.0.0.1:20304",
       "весы 10.0.0.1:20304 не отвечают: не удалось подключиться к 10.0.0.1:20304: " +
           platform::SystemReason(asio::error::connection_refused)},
      {listed, "scale-tcp:nowhere:1", "весы «scale-tcp:nowhere:1» не найдены в настройках"},
      {listed, "scale-x", "неизвестный способ подключения «bluetooth»"},
  };
  for (const auto& c : cases) {
    auto r = check(c.r, c.key);
    EXPECT_EQ(r ? "" : r.error().Text(), c.error) << c.key;
  }
  auto tcp = check(listed, "scale-tcp:10.0.0.1:20304");
  // The readable message wraps the original error, which callers can still recognise by its kind.
  EXPECT_TRUE(tcp.error().Is(net::ErrConnRefused));
}

TEST_F(RegistryTest, AllAndFind) {
  // No port lister is given: these lookups have to work from the configuration alone.
  auto r = registry({});
  auto all = r.All();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].Model, "CAS CL5000");
  EXPECT_EQ(r.Find("scale-serial:COM3")->Driver, "cas-cl");
  EXPECT_FALSE(r.Find("nope"));
}

}  // namespace
}  // namespace zm::scales
