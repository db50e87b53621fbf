// Which web hosts are the cabinet's, built from the one service domain.
#pragma once

#include <string>
#include <string_view>

namespace zm::pairing {

// The service domain every company host is built from.
std::string ServiceDomain();
// "lk." + domain, or "stage" + digits + "." + domain.
bool IsCabinetHost(std::string_view host);

}  // namespace zm::pairing
