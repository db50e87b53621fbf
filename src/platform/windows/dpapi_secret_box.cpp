// The device secret's protection for the current Windows user. Sealing is not
// done in this build: saving a secret fails with the reason, and a stored
// value is taken as it stands.
#include "platform/secret_box.hpp"

namespace zm::platform {
namespace {

class NoBox final : public SecretBox {
 public:
  Result<std::string> Protect(std::string_view) override {
    return Fail("защита секрета устройства в этой сборке для Windows пока не сделана");
  }
  Result<std::string> Unprotect(std::string_view stored) override { return std::string(stored); }
  bool IsProtected(std::string_view) const override { return false; }
};

}  // namespace

std::shared_ptr<SecretBox> UserSecretBox() {
  static auto box = std::make_shared<NoBox>();
  return box;
}

}  // namespace zm::platform
