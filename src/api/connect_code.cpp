/*
 * Turns a typed connection code into a server address and a token. The text before the first colon
 * picks the host under the domain set at build time; with no prefix the production address is
 * used. The prefix is not cut off: the token is the whole trimmed code.
 */
#include <algorithm>

#include "api/client.hpp"

#ifndef ZM_SERVICE_DOMAIN
#error "ZM_SERVICE_DOMAIN names the company's domain"
#endif

namespace zm::api {
namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool prefixChar(char c) { return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::string ServiceDomain() { return ZM_SERVICE_DOMAIN; }
std::string ProductionBaseURL() { return "https://api." + ServiceDomain(); }

Result<ConnectCode> ParseConnectCode(std::string_view code) {
  std::string_view c = trim(code);
  if (c.empty()) return Fail(Error("пустой код подключения"));
  size_t colon = c.find(':');
  // A colon in the first position is part of the token, not a prefix mark.
  if (colon == std::string_view::npos || colon == 0) return ConnectCode{ProductionBaseURL(), std::string(c)};
  if (trim(c.substr(colon + 1)).empty()) return Fail(Error("в коде подключения нет токена"));
  std::string prefix(trim(c.substr(0, colon)));
  std::transform(prefix.begin(), prefix.end(), prefix.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (prefix.empty() || prefix == "prod" || prefix == "api") return ConnectCode{ProductionBaseURL(), std::string(c)};
  // The prefix becomes part of the host name, so a dot, slash or "@" in it could lead to another
  // host.
  if (!std::all_of(prefix.begin(), prefix.end(), prefixChar))
    return Fail(Error("недопустимый префикс в коде подключения"));
  // Only the copy was lower-cased: "Stage:ab1" gives the host label "stage" and the token
  // "Stage:ab1".
  return ConnectCode{"https://api." + prefix + "." + ZM_SERVICE_DOMAIN, std::string(c)};
}

}  // namespace zm::api
