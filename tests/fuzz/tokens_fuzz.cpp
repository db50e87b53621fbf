// fuzz-sources: src/lan/tokens.cpp src/core/encoding.cpp src/core/json.cpp src/core/error.cpp src/core/utf8.cpp
// Tickets and passes come from terminals on the LAN: any text opens or is
// refused, never crashes, and what opens re-signs to what it was.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lan/tokens.hpp"

using namespace zm::lan;

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

bool samePass(const PassClaims& a, const PassClaims& b) {
  return a.Connector == b.Connector && a.Terminal == b.Terminal && a.Company == b.Company && a.Expires == b.Expires;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const std::string key = derivedKey("0123456789abcdef0123456789abcdef", kPassLabel);

  if (auto claims = openToken(key, text)) {
    auto again = openToken(key, signToken(key, *claims));
    require(again && *again == *claims);
  }
  // The claims as the signature would cover them.
  auto opened = openToken(key, signToken(key, text));
  require(opened && *opened == text);

  (void)DecodeTicket(text);
  if (auto pass = DecodePass(text)) {
    auto back = DecodePass(EncodePass(*pass));
    require(back && samePass(*back, *pass));
  }
  return 0;
}
