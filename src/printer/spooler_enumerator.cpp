#include "printer/spooler_enumerator.hpp"

#include <map>
#include <optional>

#include "printer/classify.hpp"

namespace zm::printer {
// Each queue: Key "spooler:" + trimmed name, Name as given, Driver the
// driver (on CUPS the make and model), Port the port (on CUPS the device URI,
// so a queue printing to socket://192.168.1.50:9100 carries that address).
// MERTECH queues also get the port's description as PortModel (on CUPS the
// make and model a USB device announces). Then Classify.
Result<std::vector<Info>> SpoolerEnumerator::List() {
  auto queues = spooler_->Queues();
  if (!queues) return Fail(queues.error());
  // Looked up once, and only when a MERTECH queue needs it.
  std::optional<std::map<std::string, std::string>> ports;
  std::vector<Info> out;
  for (auto& q : *queues) {
    if (q.name.empty()) continue;
    Info info;
    info.Key = "spooler:" + Trim(q.name);
    info.Name = std::move(q.name);
    info.Driver = std::move(q.driver);
    info.Port = std::move(q.port);
    info.Kind = "spooler";
    if (IsMertech(info.Name + " " + info.Driver)) {
      if (!ports) {
        auto described = spooler_->PortDescriptions();
        ports = described ? std::move(*described) : std::map<std::string, std::string>{};
      }
      if (auto it = ports->find(info.Port); it != ports->end()) info.PortModel = it->second;
    }
    out.push_back(Classify(std::move(info)));
  }
  return out;
}

}  // namespace zm::printer
