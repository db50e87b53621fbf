// fuzz-sources: src/api/channel_message.cpp src/api/records.cpp src/api/answer.cpp src/api/errors.cpp src/core/json.cpp src/core/error.cpp src/core/utf8.cpp
// What the cabinet's server sends: push-channel messages and answers (a poll
// for jobs among them). Any text reads as a message (empty when not one) or
// as jobs or an error, with valid UTF-8 text whatever bytes came, never a
// crash; an answer outside 2xx is never taken for data.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/answer.hpp"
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
  // The first two bytes choose the answer's status, the rest is its body.
  if (size >= 2) {
    int status = 100 + (data[0] << 8 | data[1]) % 500;
    std::string body(text.substr(2));
    auto answer = zm::api::detail::Interpret(status, "", body);
    if (status < 200 || status >= 300) require(!answer);
    if (answer) {
      zm::api::JobBatch batch;
      (void)zm::api::Read(*answer, batch);
    }
  }
  auto m = zm::api::ParseChannelMessage(text);
  require(zm::ValidUTF8(m.Type) && zm::ValidUTF8(m.DeviceID));
  auto v = zm::json::Parse(text);
  if (!v) return 0;
  zm::api::JobBatch batch;
  if (!zm::api::Read(*v, batch)) return 0;
  for (const auto& job : batch.Jobs) require(zm::ValidUTF8(job.Name) && zm::ValidUTF8(job.PrinterKey));
  return 0;
}
