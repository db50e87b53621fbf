// The Windows print spooler. Its queues are not listed in this build (network
// printers work without them); opening one fails with the reason.
#include "platform/spooler.hpp"

namespace zm::platform {
namespace {

class NoSpooler final : public Spooler {
 public:
  Result<std::vector<SpoolerQueue>> Queues() override { return std::vector<SpoolerQueue>{}; }
  Result<std::map<std::string, std::string>> PortDescriptions() override {
    return std::map<std::string, std::string>{};
  }
  Result<std::unique_ptr<SpoolQueue>> Open(const std::string& name) override {
    return Fail(Errorf("очередь Windows «{}»: печать через очереди Windows в этой сборке пока не сделана", name));
  }
};

}  // namespace

std::shared_ptr<Spooler> SystemSpooler() { return std::make_shared<NoSpooler>(); }

}  // namespace zm::platform
