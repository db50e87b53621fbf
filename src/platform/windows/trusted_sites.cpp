// The CryptoPro plug-in's list is not read or written in this build.
#include "platform/trusted_sites.hpp"

namespace zm::platform {

std::shared_ptr<TrustedSites> SystemTrustedSites() {
  return std::make_shared<UnsupportedTrustedSites>("доверенных узлов КриптоПро в этой сборке для Windows пока нет");
}

}  // namespace zm::platform
