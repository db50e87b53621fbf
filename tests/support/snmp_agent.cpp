/*
 * Writes a configuration for snmpd into a temporary folder, starts the daemon on it, directly or
 * through a launcher command, and returns from the constructor once its standard error shows the
 * version line.
 */
#include "support/snmp_agent.hpp"

#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

namespace zm::testing {

using namespace std::chrono_literals;

bool SnmpAgent::Installed() { return std::filesystem::exists(kSnmpd); }

SnmpAgent::SnmpAgent(const std::string& address, int port, const SnmpValues& v, std::vector<std::string> launcher) {
  std::string conf = fmt::format("agentAddress udp:{}:{}\nrocommunity public default\n", address, port);
  if (!v.sysDescr.empty()) conf += "sysDescr " + v.sysDescr + "\n";
  // The leading dot makes the identifier absolute, so it is read from the root of the tree without
  // any MIB names.
  if (!v.sysObjectID.empty()) conf += "sysObjectID ." + v.sysObjectID + "\n";
  if (!v.deviceType.empty()) conf += "override .1.3.6.1.2.1.25.3.2.1.2.1 object_id ." + v.deviceType + "\n";
  if (!v.deviceDescr.empty()) conf += "override .1.3.6.1.2.1.25.3.2.1.3.1 octet_str \"" + v.deviceDescr + "\"\n";
  WriteAll(dir_ / "snmpd.conf", conf);
  // -C: no configuration but this one; no MIB files are needed to answer.
  std::vector<std::string> args = {"-f", "-Le", "-C", "-c", (dir_ / "snmpd.conf").string(), "-p", (dir_ / "pid").string()};
  std::map<std::string, std::string> env = {{"MIBS", ""}, {"MIBDIRS", (dir_ / "mibs").string()},
                                            {"SNMP_PERSISTENT_DIR", (dir_ / "state").string()}};
  if (launcher.empty()) {
    process_ = std::make_unique<Process>(kSnmpd, args, env);
  } else {
    // The launcher's first word is the executable; its other words come before snmpd and snmpd's
    // own arguments.
    std::vector<std::string> all(launcher.begin() + 1, launcher.end());
    all.push_back(kSnmpd);
    all.insert(all.end(), args.begin(), args.end());
    process_ = std::make_unique<Process>(launcher.front(), all, env);
  }
  if (!process_->WaitForStderr("NET-SNMP version", 10s))
    throw std::runtime_error("snmpd did not start:\n" + process_->Stderr());
}

SnmpAgent::~SnmpAgent() {
  process_->Signal(15);
  // SIGKILL follows when SIGTERM hasn't ended it in 5 s. The folder is removed after this body.
  if (!process_->Wait(5s)) process_->Signal(9);
}

}  // namespace zm::testing
