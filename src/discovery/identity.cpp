// What an SNMP identity says: a printer or not, and its model.
#include <re2/re2.h>

#include "discovery/identify.hpp"
#include "printer/classify.hpp"

namespace zm::discovery {

bool isPrinter(const snmpIdentity& id) {
  if (id.deviceType == "1.3.6.1.2.1.25.3.1.5" || id.objectID.starts_with("1.3.6.1.4.1.10642.")) return true;
  printer::Info info;
  info.Name = id.description;
  info = printer::Classify(info);
  return info.IsLabel || info.GuessedDPI != 0;
}

std::string model(const snmpIdentity& id) {
  static const RE2 generic(R"((?i)^(network\s+)?(label\s+)?(printer|print\s*server)\b.*$|^unknown\b.*$|^$)");
  if (RE2::PartialMatch(id.description, generic)) return "";
  return id.description.substr(0, id.description.find(" Version"));
}

}  // namespace zm::discovery
