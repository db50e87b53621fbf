// Scripted links and answer builders for the scale tests.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/waiters.hpp"
#include "net/dial.hpp"
#include "scales/frames.hpp"
#include "scales/scales.hpp"

namespace zm::scales::testing {

using namespace std::chrono_literals;

inline Bytes B(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
  return b;
}
// A literal ends at its first zero byte here, so frames with zeros inside need the list form
// above.
inline Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Low byte first: 1000 (0x3E8) gives E8 03 00 00, and -1 gives four FF bytes.
inline Bytes le32(int64_t v) {
  auto u = static_cast<uint32_t>(v);
  return B({int(u & 0xFF), int(u >> 8 & 0xFF), int(u >> 16 & 0xFF), int(u >> 24)});
}

// A link whose answers the test scripts. Each answer chunk arrives in a
// read of its own; silence costs simulated time only.
class ScriptLink : public Link, public Redialer {
 public:
  using Respond = std::function<std::vector<Bytes>(const Bytes& request)>;
  explicit ScriptLink(Respond r) : respond_(std::move(r)) {}

  std::vector<Bytes> writes;
  std::deque<Error> readErrors;  // the next reads fail with these
  std::shared_ptr<Waiters> hold;  // reads wait for it while set
  int redials = 0;
  bool closed = false;
  // Grows by the full wait of each read that finds no input; Now() reports this and nothing else.
  Duration elapsed{};

  Result<void> Close() override {
    closed = true;
    return Ok();
  }
  boost::asio::awaitable<void> Drain() override {
    input_.clear();
    co_return;
  }
  boost::asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf, Duration wait) override {
    // The local copy keeps the Waiters alive if the test replaces hold during the wait.
    if (auto h = hold) co_await h->Wait();
    if (!readErrors.empty()) {
      Error e = readErrors.front();
      readErrors.pop_front();
      co_return Fail(e);
    }
    if (input_.empty()) {
      elapsed += wait;
      co_return 0;
    }
    Bytes& front = input_.front();
    // One read takes from one chunk: with 12 bytes queued and room for 5, the other 7 stay at the
    // front for the next read.
    size_t n = std::min(buf.size(), front.size());
    std::copy_n(front.begin(), n, buf.begin());
    front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
    if (front.empty()) input_.pop_front();
    co_return n;
  }
  boost::asio::awaitable<Result<void>> Write(Bytes data) override {
    if (closed) co_return Fail(net::ErrClosed);
    writes.push_back(data);
    // The answer is queued during the write itself, so holding a read delays bytes already fixed
    // by the request and the scale's state at that moment.
    for (auto& chunk : respond_(data)) input_.push_back(chunk);
    co_return Ok();
  }
  boost::asio::awaitable<Result<void>> Redial() override {
    ++redials;
    co_return Ok();
  }
  SteadyTime Now() const override { return SteadyTime{} + elapsed; }

 private:
  Respond respond_;
  std::deque<Bytes> input_;
};

// ---- answers as scales write them ----

inline Bytes casFrame(char kind, char command, const Bytes& data, bool badSum = false) {
  Bytes f = B({kind, command, 0, 0, 0, 0, ','});
  f.push_back(static_cast<uint8_t>(data.size()));
  f.push_back(static_cast<uint8_t>(data.size() >> 8));
  f.push_back(':');
  f = f + data + B({':', 0, 0x0D});
  // The sum is taken over the frame with a zero in its own place, second from the end, and then
  // written there; 30 data bytes make a frame of 43.
  f[f.size() - 2] = static_cast<uint8_t>(casChecksum(f) + (badSum ? 1 : 0));
  return f;
}

struct CasState {
  int status = 1, stable = 1, tare = 0, unit = 0, decimals = 3;
  int64_t tareRaw = 0, weightRaw = 0;
};
inline Bytes casStateData(const CasState& s) {
  // Bytes not set below stay zero; the raw tare takes offsets 8 to 11 and the raw weight 12 to 15.
  Bytes d(30, 0);
  d[0] = static_cast<uint8_t>(s.status);
  d[1] = static_cast<uint8_t>(s.stable);
  d[2] = static_cast<uint8_t>(s.tare);
  d[4] = static_cast<uint8_t>(s.unit);
  d[5] = static_cast<uint8_t>(s.decimals);
  Bytes t = le32(s.tareRaw), w = le32(s.weightRaw);
  std::copy(t.begin(), t.end(), d.begin() + 8);
  std::copy(w.begin(), w.end(), d.begin() + 12);
  return d;
}

inline Bytes cl5000Answer(std::string_view command, std::string_view data, bool badSum = false) {
  uint8_t x = 0;
  // Length and XOR cover the data alone: nine characters give 009, and a bad sum differs in its
  // lowest bit.
  for (char c : data) x ^= static_cast<uint8_t>(c);
  char len[8];
  std::snprintf(len, sizeof len, "%03X", static_cast<unsigned>(data.size()));
  return B("W" + std::string(command) + ",00L" + len + ":" + std::string(data)) + B({x ^ (badSum ? 1 : 0)});
}

inline Bytes mertechFrame(int command, int status, const Bytes& data) {
  Bytes body = B({0x02, 0x00, 0xFF, command, status}) + data;
  // The length counts the body but not its own four bytes: nine bytes of weight data make a body
  // of 14 and a frame of 18, with the command at offset 7.
  return le32(static_cast<int64_t>(body.size())) + body;
}
inline Bytes mertechWeight(int64_t weight, int64_t tare, int flags) { return le32(weight) + le32(tare) + B({flags}); }

inline Bytes massaKFrame(const Bytes& body, bool badSum = false) {
  uint16_t crc = massaKChecksum(body);
  if (badSum) crc ^= 1;
  // Length and checksum both go low byte first and cover the body alone, so a body of nine bytes
  // becomes a frame of 16.
  Bytes f = B({0xF8, 0x55, 0xCE, int(body.size() & 0xFF), int(body.size() >> 8)}) + body;
  return f + B({crc & 0xFF, crc >> 8});
}

}  // namespace zm::scales::testing
