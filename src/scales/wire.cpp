/*
 * Runs one request and its answer over a link, and renders bytes as text for messages. ask gathers
 * what the link delivers in one buffer and puts that buffer to the exchange's scan before each
 * read; scanFrames is the loop a scan can use to cut frames from it and offer them to a decide
 * callback. Whatever scanning leaves in the buffer is what the garbled error gets to show.
 */
#include "scales/wire.hpp"

#include <array>

#include <fmt/format.h>

namespace zm::scales {

std::string hexBytes(std::span<const uint8_t> b) {
  std::string out;
  out.reserve(b.size() * 3);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out += ' ';
    out += fmt::format("{:02X}", b[i]);
  }
  return out;
}

namespace {

// Length of a valid UTF-8 sequence at b[i] whose rune is printable, or 0.
size_t printableRune(std::span<const uint8_t> b, size_t i) {
  uint8_t c = b[i];
  size_t n = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > b.size()) return 0;
  uint32_t cp = n == 2 ? c & 0x1f : n == 3 ? c & 0x0f : c & 0x07;
  for (size_t k = 1; k < n; ++k) {
    if ((b[i + k] & 0xc0) != 0x80) return 0;
    cp = cp << 6 | (b[i + k] & 0x3f);
  }
  // Smallest code point that needs n bytes, indexed by n, so overlong forms are refused: C0 AF
  // decodes to 0x2F, below the 0x80 of two bytes.
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  // C1 controls and the invisible format characters are escaped.
  if (cp < 0xa0 || cp == 0xad || (cp >= 0x200b && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202e) || cp == 0xfeff)
    return 0;
  return n;
}

}  // namespace

std::string quote(std::span<const uint8_t> b) {
  std::string out = "\"";
  for (size_t i = 0; i < b.size();) {
    uint8_t c = b[i];
    if (c >= 0x80) {
      if (size_t n = printableRune(b, i)) {
        out.append(reinterpret_cast<const char*>(&b[i]), n);
        i += n;
      } else {
        out += fmt::format("\\x{:02x}", c);
        // Only this byte is escaped; the next one is tried afresh as a possible start.
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\x{:02x}", c);
        else
          out += static_cast<char>(c);
    }
    ++i;
  }
  out += '"';
  return out;
}

Error garbledFrame(std::span<const uint8_t> unconsumed) {
  return Errorf("{}: вместо кадра пришло {}", ErrGarbled, hexBytes(unconsumed));
}

Decision scanFrames(Bytes& received, Cut (*cut)(std::span<const uint8_t>),
                    const std::function<Decision(std::span<const uint8_t> frame)>& decide) {
  for (;;) {
    Cut c = cut(received);
    if (c.found)
      if (Decision d = decide(std::span<const uint8_t>(received).subspan(c.begin, c.end - c.begin))) return d;
    // The frame given to decide is a view into received, so erasing has to wait until decide has
    // returned. Without a found frame this still drops the bytes before rest.
    received.erase(received.begin(), received.begin() + static_cast<std::ptrdiff_t>(c.rest));
    if (!c.found) return std::nullopt;
  }
}

boost::asio::awaitable<Result<Bytes>> ask(std::shared_ptr<Link> link, Exchange x) {
  co_await link->Drain();
  if (auto w = co_await link->Write(x.request); !w) co_return Fail(w.error());
  // The timeout counts from the end of the write.
  SteadyTime deadline = link->Now() + x.timeout;
  Bytes received;
  bool heard = false;
  std::array<uint8_t, 1024> chunk{};
  size_t want = std::min(x.readSize, chunk.size());
  for (;;) {
    // Scanning comes before the deadline check, so bytes from the last read are still judged.
    if (auto done = x.scan(received)) co_return std::move(*done);
    SteadyTime now = link->Now();
    if (now >= deadline) break;
    auto n = co_await link->Read(std::span(chunk.data(), want), deadline - now);
    if (!n) co_return Fail(n.error());
    if (*n == 0) continue;
    // Stays set even when scan drops all the bytes, so pure noise ends as garbled and not as
    // silence.
    heard = true;
    received.insert(received.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  if (!heard) co_return Fail(ErrNoAnswer);
  co_return Fail(x.garbled(std::span<const uint8_t>(received).first(std::min<size_t>(32, received.size()))));
}

}  // namespace zm::scales
