// Which web pages are the cabinet's, built from the one service domain, and
// which server a page links this computer to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zm::config {
class Config;
}

namespace zm::pairing {

// "lk." + domain, or "stage" + digits + "." + domain.
bool IsCabinetHost(std::string_view host);

// The host of an origin that is exactly "https://" + a cabinet host: no port,
// user, path, query or fragment.
std::optional<std::string> cabinetPageHost(std::string_view origin);

// The origin is one of the configured developer origins (trailing "/" aside).
bool isExtraOrigin(const config::Config& cfg, std::string_view origin);

struct OriginServer {
  std::string Server;    // API base URL
  std::string Host;      // the page's host as the person at the computer sees it
  bool DevPage = false;  // a configured developer origin
};
// The server a page links to; ErrOriginRefused for every other page.
Result<OriginServer> serverForOrigin(const config::Config& cfg, std::string_view origin);

}  // namespace zm::pairing
