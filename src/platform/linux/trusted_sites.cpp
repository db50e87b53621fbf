#include "platform/trusted_sites.hpp"

namespace zm::platform {

// The plug-in keeps its list elsewhere here, in a form of its own; the
// program leaves it to the user.
std::shared_ptr<TrustedSites> SystemTrustedSites() {
  return std::make_shared<UnsupportedTrustedSites>("доверенные узлы КриптоПро здесь не поддерживаются");
}

}  // namespace zm::platform
