/*
 * Decides from a page's origin whether it may link this computer, and to which API server.
 * serverForOrigin tries the configured developer origins first, then the cabinet hosts, and
 * refuses the rest. The cabinet check works on the parsed host, so an address that merely contains
 * the service domain does not match.
 */
#include "pairing/hosts.hpp"

#include <boost/url/parse.hpp>

#include "api/client.hpp"
#include "config/config.hpp"
#include "pairing/errors.hpp"

namespace zm::pairing {

namespace {

std::string withoutTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// host[:port] of a developer origin, as the person at the computer reads it.
std::string originHost(std::string_view origin) {
  auto url = boost::urls::parse_uri(origin);
  if (!url || !url->has_authority()) return std::string(origin);
  return std::string(url->encoded_host_and_port());
}

}  // namespace

bool IsCabinetHost(std::string_view host) {
  const std::string domain = api::ServiceDomain();
  if (host == "lk." + domain) return true;
  std::string suffix = "." + domain;
  // Guarantees a non-empty label before the dot and keeps the subtraction below from wrapping.
  if (host.size() <= suffix.size() || !host.ends_with(suffix)) return false;
  std::string_view label = host.substr(0, host.size() - suffix.size());
  if (!label.starts_with("stage")) return false;
  // "stage12" passes; "stage1x" and "stage1.x" fail at the first character that is not a digit.
  for (char c : label.substr(5))
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::string> cabinetPageHost(std::string_view origin) {
  auto url = boost::urls::parse_absolute_uri(origin);
  // Even a lone trailing "/" counts as a path, so such an origin is refused.
  if (!url || url->scheme() != "https" || !url->has_authority() || url->has_userinfo() || url->has_port() ||
      !url->encoded_path().empty() || url->has_query() || url->has_fragment())
    return std::nullopt;
  std::string host(url->encoded_host());
  if (!IsCabinetHost(host)) return std::nullopt;
  return host;
}

bool isExtraOrigin(const config::Config& cfg, std::string_view origin) {
  // A configured entry of "/" trims to an empty string and would otherwise match an empty origin.
  if (origin.empty()) return false;
  auto extra = cfg.Read([](const config::Data& d) { return d.ExtraOrigins; });
  for (auto& e : extra)
    if (withoutTrailingSlashes(e) == origin) return true;
  return false;
}

Result<OriginServer> serverForOrigin(const config::Config& cfg, std::string_view origin) {
  if (isExtraOrigin(cfg, origin)) {
    std::string dev = withoutTrailingSlashes(cfg.Read([](const config::Data& d) { return d.DevServer; }));
    // A developer page without a developer server is refused, not passed on to the cabinet check.
    if (dev.empty()) return Fail(ErrOriginRefused);
    return OriginServer{dev, originHost(origin), true};
  }
  auto host = cabinetPageHost(origin);
  if (!host) return Fail(ErrOriginRefused);
  if (*host == "lk." + api::ServiceDomain()) return OriginServer{api::ProductionBaseURL(), *host, false};
  return OriginServer{"https://api." + *host, *host, false};
}

}  // namespace zm::pairing
