// Absolute http(s)/ws(s) addresses as the clients need them, and query text.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace zm::net {

struct URL {
  std::string Scheme;  // "http", "https", "ws" or "wss"
  std::string Host;    // without brackets
  int Port = 0;        // the scheme's port when the address names none
  std::string Target;  // path and query, "/" at least

  bool TLS() const { return Scheme == "https" || Scheme == "wss"; }
  // host:port as dialled and as errors name it.
  std::string Address() const;
  // The Host header: the port only when it is not the scheme's own.
  std::string HostHeader() const;
};

Result<URL> ParseURL(std::string_view text);

using Query = std::vector<std::pair<std::string, std::string>>;
// Form encoding: parameters in ascending order of their names, each name and
// value escaped with blanks as "+".
std::string EncodeQuery(Query query);

}  // namespace zm::net
