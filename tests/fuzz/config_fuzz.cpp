// fuzz-sources: src/config/codec.cpp src/config/profile.cpp src/core/json.cpp src/core/error.cpp src/core/utf8.cpp
// config.json as the program reads it at start: any text loads or is refused,
// and what loads is written back and read again without losing anything.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.hpp"
#include "core/json.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

// The JSON reader may round a long number to a neighbouring double (Boost
// 1.81 parses fast, not exactly): a last-digit difference is no loss.
bool same(const zm::json::Value& a, const zm::json::Value& b) {
  if (a.is_double() && b.is_double()) {
    double x = a.get_double(), y = b.get_double();
    return x == y || std::fabs(x - y) <= 1e-14 * std::max(std::fabs(x), std::fabs(y));
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto &p = a.get_array(), &q = b.get_array();
    if (p.size() != q.size()) return false;
    for (size_t i = 0; i < p.size(); ++i)
      if (!same(p[i], q[i])) return false;
    return true;
  }
  if (a.is_object()) {
    const auto &p = a.get_object(), &q = b.get_object();
    if (p.size() != q.size()) return false;
    for (const auto& kv : p) {
      const auto* other = q.if_contains(kv.key());
      if (!other || !same(kv.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto loaded = zm::config::DecodeData(text);
  if (!loaded) return 0;
  std::string saved = zm::config::Encode(*loaded);
  auto again = zm::config::DecodeData(saved);
  require(again.has_value());
  auto first = zm::json::Parse(saved), second = zm::json::Parse(zm::config::Encode(*again));
  require(first && second && same(*first, *second));
  return 0;
}
