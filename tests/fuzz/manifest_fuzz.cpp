// fuzz-sources: src/update/manifest.cpp src/releases/releases.cpp src/core/json.cpp src/core/error.cpp src/core/strings.cpp src/core/utf8.cpp
// The update manifest comes from the network and the change history's text
// is read the same way: any text gives a manifest with what an update needs
// or an error, and releases with well-formed versions and one-line notes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "releases/releases.hpp"
#include "update/update.hpp"

namespace zm::embedded {
extern const std::string_view history_md;
const std::string_view history_md = "";
}  // namespace zm::embedded

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

bool digitsAndDots(std::string_view s) {
  for (char c : s)
    if (!(c >= '0' && c <= '9') && c != '.') return false;
  return !s.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto m = zm::update::DecodeManifest(text))
    require(!m->Version.empty() && !m->URL.empty() && !m->SHA256.empty());
  for (const auto& r : zm::releases::Parse(text)) {
    require(digitsAndDots(r.Version) && r.Date.size() == 10);
    for (const auto& note : r.Notes) require(note.find('\n') == std::string::npos);
  }
  return 0;
}
