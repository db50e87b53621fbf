// Ed25519 signing for tests and the update server. The program itself only
// verifies; no private key of a release ever enters the repository.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zm::updatesim {

// The 64-byte signature of message under the private key (PEM).
Result<std::string> Sign(std::string_view keyPEM, std::string_view message);
// The key's public half as the program carries it: 44 characters of Base64.
Result<std::string> PublicKeyBase64(std::string_view keyPEM);
// A fresh key pair's private half (PEM): a key the program does not trust.
std::string NewKeyPEM();

}  // namespace zm::updatesim
