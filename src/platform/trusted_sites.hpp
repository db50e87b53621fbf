// The list of sites the CryptoPro browser plug-in signs for without asking.
#pragma once

#include <memory>
#include <string>
#include <utility>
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

// A system whose list the program leaves alone: every call says why.
class UnsupportedTrustedSites final : public TrustedSites {
 public:
  explicit UnsupportedTrustedSites(std::string why) : why_(std::move(why)) {}
  bool Supported() override { return false; }
  bool Installed() override { return false; }
  Result<std::vector<std::string>> Sites() override { return Fail(why_); }
  Result<void> SaveSites(const std::vector<std::string>&) override { return Fail(why_); }

 private:
  std::string why_;
};

std::shared_ptr<TrustedSites> SystemTrustedSites();

}  // namespace zm::platform
