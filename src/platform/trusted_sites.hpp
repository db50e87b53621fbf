// The list of sites the CryptoPro browser plug-in signs for without asking.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace zm::platform {

class TrustedSites {
 public:
  virtual ~TrustedSites() = default;
  // Whether this system has such a list at all.
  virtual bool Supported() = 0;
  // Whether the plug-in is installed for this user.
  virtual bool Installed() = 0;
  // The list as the user or the plug-in wrote it; empty when there is none.
  virtual Result<std::vector<std::string>> Sites() = 0;
  virtual Result<void> SaveSites(const std::vector<std::string>& sites) = 0;
};

std::shared_ptr<TrustedSites> SystemTrustedSites();

}  // namespace zm::platform
