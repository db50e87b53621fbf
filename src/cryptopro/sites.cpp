/*
 * Reads site texts into scheme, host and port, and answers which list entries cover a site. Texts
 * are trimmed and lower-cased before parsing, so later comparisons are plain string comparisons.
 * Coverage decides what is added to a list, while removal compares whole normalized texts, so a
 * wildcard entry stays when a site under it is removed. The functions share no state and return
 * new lists.
 */
#include "cryptopro/sites.hpp"

#include <algorithm>

namespace zm::cryptopro {
namespace {

// Lower case of ASCII and Cyrillic letters (the titles and sites we meet);
// other bytes stay as they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (size_t i = 0; i < out.size(); ++i) {
    auto c = static_cast<unsigned char>(out[i]);
    if (c >= 'A' && c <= 'Z') {
      out[i] = static_cast<char>(c + 32);
    } else if ((c == 0xD0 || c == 0xD1) && i + 1 < out.size()) {
      auto n = static_cast<unsigned char>(out[i + 1]);
      // In UTF-8 the lower-case letters straddle two lead bytes: А (D0 90) becomes D0 B0, but Р
      // (D0 A0) becomes D1 80, so there the lead byte changes too.
      if (c == 0xD0 && n >= 0x90 && n <= 0x9F) out[i + 1] = static_cast<char>(n + 0x20);  // А…П
      else if (c == 0xD0 && n >= 0xA0 && n <= 0xAF) out[i] = '\xD1', out[i + 1] = static_cast<char>(n - 0x20);  // Р…Я
      else if (c == 0xD0 && n == 0x81) out[i] = '\xD1', out[i + 1] = '\x91';  // Ё
      ++i;
    }
  }
  return out;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string normal(std::string_view s) { return lower(trim(s)); }

// host:port or [host]:port as net.SplitHostPort reads them; nothing when
// the text is not of that form.
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view hp) {
  const size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  size_t afterHost = 0;
  if (!hp.empty() && hp.front() == '[') {
    const size_t end = hp.find(']');
    // The last colon must come straight after the bracket: [::1]:443 gives ::1 and 443, while
    // [::1] gives nothing.
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    host = hp.substr(1, end - 1);
    afterHost = end + 1;
  } else {
    host = hp.substr(0, colon);
    // Without brackets a second colon, as in ::1, leaves no way to tell host from port.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (hp.find('[', 1) != std::string_view::npos || hp.find(']', afterHost) != std::string_view::npos)
    return std::nullopt;
  return std::pair{std::string(host), std::string(hp.substr(colon + 1))};
}

std::string defaultPort(std::string_view scheme) {
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  return "";
}

// The host must be longer than the part after the star: for *.example.com that is .example.com, 12
// characters, so a.example.com with 13 passes.
bool hostCovers(std::string_view entry, std::string_view host) {
  if (entry == host) return true;
  // *.D covers a.D and a.b.D, never D itself.
  return entry.starts_with("*.") && host.size() > entry.size() - 1 && host.ends_with(entry.substr(1));
}

bool entryCovers(const Site& e, const Site& s, const std::string& sitePort) {
  if (!e.scheme.empty() && e.scheme != s.scheme) return false;
  std::string port = !e.port.empty() ? e.port : !e.scheme.empty() ? defaultPort(e.scheme) : defaultPort(s.scheme);
  return port == sitePort && hostCovers(e.host, s.host);
}

}  // namespace

std::optional<Site> ParseSite(std::string_view text) {
  const std::string t = normal(text);
  if (t.empty()) return std::nullopt;
  Site s;
  std::string_view rest = t;
  if (size_t sep = rest.find("://"); sep != std::string_view::npos) {
    s.scheme = std::string(rest.substr(0, sep));
    rest.remove_prefix(sep + 3);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // A text that does not split is no error: all of it becomes the host and the port stays empty.
  if (auto hp = splitHostPort(rest)) {
    s.host = std::move(hp->first);
    s.port = std::move(hp->second);
  } else {
    s.host = std::string(rest);
  }
  if (s.host.empty()) return std::nullopt;
  return s;
}

bool Covers(const std::vector<std::string>& list, std::string_view site) {
  auto s = ParseSite(site);
  if (!s) return false;
  const std::string port = s->port.empty() ? defaultPort(s->scheme) : s->port;
  return std::any_of(list.begin(), list.end(), [&](const std::string& entry) {
    auto e = ParseSite(entry);
    return e && entryCovers(*e, *s, port);
  });
}

std::pair<std::vector<std::string>, std::vector<std::string>> WithSites(std::vector<std::string> list,
                                                                      const std::vector<std::string>& add) {
  std::vector<std::string> added;
  for (const auto& site : add) {
    // The list grows during the loop, so a site with a host that is repeated in add is already
    // covered the second time.
    if (Covers(list, site)) continue;
    list.push_back(site);
    added.push_back(site);
  }
  return {std::move(list), std::move(added)};
}

std::vector<std::string> WithoutSites(const std::vector<std::string>& list, const std::vector<std::string>& remove) {
  std::vector<std::string> gone;
  for (const auto& r : remove) gone.push_back(normal(r));
  std::vector<std::string> out;
  for (const auto& entry : list)
    if (std::find(gone.begin(), gone.end(), normal(entry)) == gone.end()) out.push_back(entry);
  return out;
}

bool IsPluginTitle(std::string_view title) {
  const std::string t = lower(title);
  return t.find("browser plug-in") != std::string::npos &&
         (t.find("криптопро") != std::string::npos || t.find("cryptopro") != std::string::npos);
}

std::vector<std::string> OwnSites(std::string_view domain) {
  // Two entries are needed, as *.D does not cover D itself.
  return {"https://*." + std::string(domain), "https://" + std::string(domain)};
}

}  // namespace zm::cryptopro
