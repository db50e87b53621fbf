// Protection of a secret at rest for the current user, so that the settings
// file alone does not reveal it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zm::platform {

class SecretBox {
 public:
  virtual ~SecretBox() = default;
  virtual Result<std::string> Protect(std::string_view plain) = 0;
  virtual Result<std::string> Unprotect(std::string_view stored) = 0;
  // Tells a protected value from a plain one (as older files hold).
  virtual bool IsProtected(std::string_view stored) const = 0;
};

// The current user's box.
std::shared_ptr<SecretBox> UserSecretBox();

}  // namespace zm::platform
