// What the update tests sign and check with.
#pragma once

#include <string>
#include <string_view>

#include <openssl/sha.h>

#include "support/temp_dir.hpp"

namespace zm::update::testing {

// The private half of the key a default build trusts.
inline std::string TestKey() { return zm::testing::ReadAll(ZM_TEST_SIGNING_KEY); }

inline std::string Sha256(std::string_view data) {
  std::string out(32, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

}  // namespace zm::update::testing
