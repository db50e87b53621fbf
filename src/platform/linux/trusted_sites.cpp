#include "platform/trusted_sites.hpp"

namespace zm::platform {
namespace {

// The plug-in keeps its list elsewhere here, in a form of its own; the
// program leaves it to the user.
class Unsupported final : public TrustedSites {
 public:
  bool Supported() override { return false; }
  bool Installed() override { return false; }
  Result<std::vector<std::string>> Sites() override { return Fail(kText); }
  Result<void> SaveSites(const std::vector<std::string>&) override { return Fail(kText); }

 private:
  static constexpr const char* kText = "доверенные узлы КриптоПро здесь не поддерживаются";
};

}  // namespace

std::shared_ptr<TrustedSites> SystemTrustedSites() { return std::make_shared<Unsupported>(); }

}  // namespace zm::platform
