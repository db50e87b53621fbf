// What the protocol drivers share: the request/answer loop with its
// deadline, and the ways answers are shown inside error texts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "scales/frames.hpp"
#include "scales/scales.hpp"

namespace zm::scales {

// Bytes as upper-case hexadecimal pairs separated by blanks: "52 4E 00".
std::string hexBytes(std::span<const uint8_t> b);
// A double-quoted string with escapes for what is not printable text.
std::string quote(std::span<const uint8_t> b);
inline std::string quote(std::string_view s) {
  return quote(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
inline std::string_view asText(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

inline int32_t sle32(std::span<const uint8_t> b, size_t at) { return static_cast<int32_t>(le32(b, at)); }

// One request and the wait for its answer.
struct Exchange {
  Bytes request;
  Duration timeout{};
  size_t readSize = 256;
  // Looks at the bytes so far, dropping what it consumed; a value once the
  // answer (or a refusal) is there.
  std::function<std::optional<Result<Bytes>>(Bytes& received)> scan;
  // The error when bytes came but no answer: at most 32 of them are shown.
  std::function<Error(std::span<const uint8_t> unconsumed)> garbled;
};

using Decision = std::optional<Result<Bytes>>;
// Cuts frames off the front of received, handing each to decide until one
// settles the exchange; frames it passes over, and noise, are dropped.
Decision scanFrames(Bytes& received, Cut (*cut)(std::span<const uint8_t>),
                    const std::function<Decision(std::span<const uint8_t> frame)>& decide);

// Drains the link, writes the request and scans the replies until the
// deadline; silence is ErrNoAnswer.
boost::asio::awaitable<Result<Bytes>> ask(std::shared_ptr<Link> link, Exchange x);

// "%w: вместо кадра пришло % X", the usual garbled text of binary protocols.
Error garbledFrame(std::span<const uint8_t> unconsumed);

}  // namespace zm::scales
