// Which web hosts are the cabinet's, built from the one service domain.
#pragma once

#include <string_view>

namespace zm::pairing {

// "lk." + domain, or "stage" + digits + "." + domain.
bool IsCabinetHost(std::string_view host);

}  // namespace zm::pairing
