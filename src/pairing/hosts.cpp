#include "pairing/hosts.hpp"

#include "api/client.hpp"

namespace zm::pairing {

bool IsCabinetHost(std::string_view host) {
  const std::string domain = api::ServiceDomain();
  if (host == "lk." + domain) return true;
  std::string suffix = "." + domain;
  if (host.size() <= suffix.size() || !host.ends_with(suffix)) return false;
  std::string_view label = host.substr(0, host.size() - suffix.size());
  if (!label.starts_with("stage")) return false;
  for (char c : label.substr(5))
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace zm::pairing
