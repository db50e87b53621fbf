// Putting the company's own sites into the CryptoPro plug-in's trusted list:
// once by itself while the question is open, by hand from the settings page,
// and taken back by hand for good. Only entries this program wrote are ever
// removed.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/logger.hpp"
#include "core/time.hpp"

namespace zm::config {
class Config;
}
namespace zm::platform {
class TrustedSites;
}

namespace zm::cryptopro {

// What the settings page shows, in this order.
struct State {
  bool supported = false;  // the list exists on this system
  bool installed = false;  // the plug-in is installed
  bool trusted = false;    // every own site is covered
  bool added = false;      // the list holds entries this program wrote
  bool declined = false;   // the user took them back
  bool operator==(const State&) const = default;
};

// Tested by identity: the endpoints answer it with 409.
inline const Error ErrNotInstalled = Error::Sentinel("КриптоПро ЭЦП Browser plug-in на этом компьютере не установлен");

class Trust {
 public:
  Trust(std::shared_ptr<config::Config> cfg, LoggerPtr logger, std::shared_ptr<platform::TrustedSites> ops,
        std::vector<std::string> ownSites, MonoFunc now = MonoNow);

  // The step at program start: adds the sites while nothing is decided and
  // the plug-in is installed; logs what goes wrong.
  void Once();
  State Current();
  // By hand: adds the own sites (clearing an earlier "no").
  Result<State> Add();
  // By hand: removes what this program wrote; it never adds them again.
  Result<State> Remove();

 private:
  bool pluginInstalled();
  void logSitesError(const std::string& text);
  // The remembered own entries still in the list; forgets the rest.
  std::vector<std::string> ownEntries(const std::vector<std::string>& list);
  State stateLocked();
  Result<void> addLocked();
  void log(const std::string& text) const {
    if (logger_) logger_->Print(text);
  }

  std::shared_ptr<config::Config> cfg_;
  LoggerPtr logger_;
  std::shared_ptr<platform::TrustedSites> ops_;
  std::vector<std::string> own_;
  MonoFunc now_;

  std::mutex mu_;  // the fields below
  bool installed_ = false;
  std::optional<MonoTime> checkedAt_;
  std::string loggedError_;

  // Makes each read-modify-write of the list and the configuration whole.
  std::mutex opsMu_;
};

}  // namespace zm::cryptopro
