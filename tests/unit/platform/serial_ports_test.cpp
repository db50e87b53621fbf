/*
 * Builds an imitation sysfs tty class directory and checks which of its entries ListTTYClass
 * reports as /dev paths.
 */
#include <algorithm>
#include <optional>

#include <gtest/gtest.h>

#include "platform/linux/serial_ports.hpp"
#include "support/temp_dir.hpp"

namespace zm::platform::linux_impl {
namespace {

using zm::testing::TempDir;

TEST(SerialPortList, RealPortsOnly) {
  TempDir sys;
  auto port = [&](const std::string& name, std::optional<std::string> type) {
    std::filesystem::create_directories(sys / name);
    if (type) zm::testing::WriteAll(sys / name / "type", *type + "\n");
  };
  port("ttyS0", "4");  // a UART
  port("ttyS1", "0");  // registered, no hardware
  port("ttyS2", std::nullopt);
  // USB names count even without a type file, whereas ttyS2 above is dropped for lacking one.
  port("ttyUSB0", std::nullopt);
  port("ttyACM3", std::nullopt);
  port("tty1", std::nullopt);
  port("ttyUSBx", std::nullopt);
  auto ports = ListTTYClass(sys.Path());
  ASSERT_TRUE(ports);
  // Sorted first, so the directory's listing order cannot matter.
  std::sort(ports->begin(), ports->end());
  EXPECT_EQ(*ports, (std::vector<std::string>{"/dev/ttyACM3", "/dev/ttyS0", "/dev/ttyUSB0"}));
  // An absent directory yields an empty list, not an error.
  auto missing = ListTTYClass(sys / "absent");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
}

}  // namespace
}  // namespace zm::platform::linux_impl
