// The CryptoPro plug-in's list is not read or written in this build.
#include "platform/trusted_sites.hpp"

namespace zm::platform {
namespace {

class NotYet final : public TrustedSites {
 public:
  bool Supported() override { return false; }
  bool Installed() override { return false; }
  Result<std::vector<std::string>> Sites() override { return Fail(kText); }
  Result<void> SaveSites(const std::vector<std::string>&) override { return Fail(kText); }

 private:
  static constexpr const char* kText = "доверенных узлов КриптоПро в этой сборке для Windows пока нет";
};

}  // namespace

std::shared_ptr<TrustedSites> SystemTrustedSites() { return std::make_shared<NotYet>(); }

}  // namespace zm::platform
