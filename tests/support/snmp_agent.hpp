// Debian's snmpd answering "public" on one address and port with the values
// a test gives, in a folder of its own; optionally inside a network
// namespace (launcher: the command that enters it).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace zm::testing {

struct SnmpValues {
  std::string sysDescr;
  std::string sysObjectID;    // dotted; snmpd's own when empty
  std::string deviceType;     // hrDeviceType.1, dotted; absent when empty
  std::string deviceDescr;    // hrDeviceDescr.1; absent when empty
};

inline constexpr const char* kSnmpd = "/usr/sbin/snmpd";
// hrDevicePrinter.
inline constexpr const char* kPrinterType = "1.3.6.1.2.1.25.3.1.5";

class SnmpAgent {
 public:
  // Throws when snmpd does not come up.
  SnmpAgent(const std::string& address, int port, const SnmpValues& values, std::vector<std::string> launcher = {});
  ~SnmpAgent();
  SnmpAgent(const SnmpAgent&) = delete;
  SnmpAgent& operator=(const SnmpAgent&) = delete;

  static bool Installed();

 private:
  TempDir dir_;
  std::unique_ptr<Process> process_;
};

}  // namespace zm::testing
