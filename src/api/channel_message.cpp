// The push channel's messages as read from their text.
#include "api/channel.hpp"
#include "api/records.hpp"
#include "core/json.hpp"

namespace zm::api {
namespace {

// The member is read into a fresh value and moved to out only on success, so a missing or
// unreadable one leaves out as it was and does not stop the others.
template <class T>
void readLoosely(const json::Object& o, std::string_view key, T& out,
                 Result<void> (*read)(const json::Value&, T&) = json::Read) {
  if (const json::Value* v = o.if_contains(key)) {
    T x{};
    if (read(*v, x)) out = std::move(x);
  }
}

}  // namespace

// {"type":"jobs"} gives Type "jobs", an empty DeviceID and PollSeconds 0; JSON that is no object,
// such as [1], gives the empty message.
ChannelMessage ParseChannelMessage(std::string_view text) {
  ChannelMessage m;
  auto v = json::Parse(text);
  if (!v || !v->is_object()) return m;
  const auto& o = v->get_object();
  readLoosely(o, "type", m.Type);
  readLoosely(o, "deviceId", m.DeviceID);
  readLoosely(o, "pollSeconds", m.PollSeconds, ReadSeconds);
  return m;
}

}  // namespace zm::api
