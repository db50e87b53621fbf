// fuzz-sources: src/api/channel_message.cpp src/api/records.cpp src/core/json.cpp src/core/error.cpp src/core/utf8.cpp
// What the cabinet's server sends: push-channel messages and the answer to a
// poll for jobs. Any text reads as a message (empty when not one) or as jobs
// or an error, with valid UTF-8 text whatever bytes came, never a crash.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/channel.hpp"
#include "api/records.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = zm::api::ParseChannelMessage(text);
  require(zm::ValidUTF8(m.Type) && zm::ValidUTF8(m.DeviceID));
  auto v = zm::json::Parse(text);
  if (!v) return 0;
  zm::api::JobBatch batch;
  if (!zm::api::Read(*v, batch)) return 0;
  for (const auto& job : batch.Jobs) require(zm::ValidUTF8(job.Name) && zm::ValidUTF8(job.PrinterKey));
  return 0;
}
