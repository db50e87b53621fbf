// The request signature as both the HTTP calls and the push channel carry it.
#pragma once

#include <string>
#include <string_view>

#include "api/client.hpp"

namespace zm::api::detail {

struct Signed {
  std::string Timestamp;      // Unix seconds, decimal
  std::string Nonce;          // 32 letters and digits
  std::string Authorization;  // "Device " + signature
};

// The caller has checked that the client has a secret.
Signed Sign(const Client& c, std::string_view method, std::string_view path, std::string_view body);

// "ZenvirMostin/" + version.
std::string UserAgent(const Client& c);

}  // namespace zm::api::detail
