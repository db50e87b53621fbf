// Site texts as the CryptoPro plug-in's trusted list holds them, and which
// entries of such a list cover a site.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zm::cryptopro {

struct Site {
  std::string scheme;  // "" when the text names none
  std::string host;
  std::string port;  // "" when the text names none
};

// Trimmed and lower-cased: "scheme://host:port/…", any part but the host may
// be missing; [IPv6]:port works. Nothing without a host.
std::optional<Site> ParseSite(std::string_view text);

// An entry covers the site when its scheme (if any) matches, its port (its
// own, else its scheme's default, else the site's scheme's) equals the
// site's, and its host equals the site's or is "*.D" for a host under D.
bool Covers(const std::vector<std::string>& list, std::string_view site);

// The list grown by every site it does not cover yet, and those sites.
std::pair<std::vector<std::string>, std::vector<std::string>> WithSites(std::vector<std::string> list,
                                                                      const std::vector<std::string>& add);
// The list without the entries equal to one of remove (trimmed, any case).
std::vector<std::string> WithoutSites(const std::vector<std::string>& list, const std::vector<std::string>& remove);

// Whether an installed program's title is the CryptoPro browser plug-in's.
bool IsPluginTitle(std::string_view title);

// The company's own sites: every host under the service domain, and the
// domain's own site, both over HTTPS.
std::vector<std::string> OwnSites(std::string_view domain);

}  // namespace zm::cryptopro
