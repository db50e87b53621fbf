// fuzz-sources: src/update/version.cpp src/core/strings.cpp src/core/utf8.cpp
// Versions come from the update server: any text reads, and comparing them is
// an order whatever they hold.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/version.hpp"

using namespace zm::update;

static void require(bool ok) {
  if (!ok) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  size_t cut = all.find('\n');
  std::string_view a = all.substr(0, cut), b = cut == std::string_view::npos ? "1.5.0" : all.substr(cut + 1);
  for (int64_t n : parts(a)) require(n >= 0);
  require(CompareVersions(a, a) == 0);
  require(CompareVersions(a, b) == -CompareVersions(b, a));
  require(Newer(a, b) == (CompareVersions(a, b) > 0));
  return 0;
}
