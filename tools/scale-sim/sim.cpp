/*
 * Imitates several makes of scale by turning raw request bytes into the replies each would send.
 * Scale::Answer drives it: it takes a snapshot of the state and calls the protocol's parse() on
 * the buffer until no complete request is left. parse() reports how many bytes to discard and the
 * reply, if any. Refusals and wrong units are built inside parse(), while Answer applies the other
 * faults to the finished reply, using spoil() for a bad checksum.
 */
#include "scale-sim/sim.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>

namespace zm::scalesim {
namespace {

// Low byte first: 1250 is 0x4E2 and becomes E2 04 00 00. Negative values go out in two's
// complement, -1 as FF FF FF FF.
Bytes le32(int64_t v) {
  auto u = static_cast<uint32_t>(v);
  return {uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16), uint8_t(u >> 24)};
}
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
// One byte at a time: g++ 12 warns falsely about insert on short vectors.
void append(Bytes& a, const Bytes& b) {
  for (uint8_t x : b) a.push_back(x);
}

// ---- CAS CL: binary frames with a byte sum ----
class CasCL : public Scale {
  static Bytes frame(char kind, uint8_t command, const Bytes& data) {
    Bytes f = {uint8_t(kind), command, 0, 0, 0, 0, ',', uint8_t(data.size()), uint8_t(data.size() >> 8), ':'};
    append(f, data);
    f.push_back(':');
    uint8_t sum = 0;
    // The sum skips the kind and command bytes and wraps at 256. For the one-byte refusal 07 it
    // adds 2C, 01, 3A, 07 and 3A, which gives A8.
    for (size_t i = 2; i < f.size(); ++i) sum += f[i];
    f.push_back(sum);
    f.push_back(0x0D);
    return f;
  }
  Parsed parse(const Bytes& b, const State& s) override {
    // A request is 13 bytes, recognised by its R, comma and carriage return; its checksum is not
    // looked at. Bytes in front of it are discarded together with it.
    for (size_t i = 0; i + 13 <= b.size(); ++i) {
      if (b[i] != 'R' || b[i + 6] != ',' || b[i + 12] != 0x0D) continue;
      uint8_t command = b[i + 1];
      if (s.fault == Fault::Refuse) return {i + 13, frame('N', command, {0x07})};
      if (command == 'V') {
        Bytes id(16, 0);
        id[1] = 3000 & 0xFF, id[2] = 3000 >> 8, id[6] = 12, id[8] = 5, id[14] = 'R', id[15] = 'U';
        return {i + 13, frame('W', 'V', id)};
      }
      Bytes st(30, 0);
      // Overload wins over the weight: 2 if overloaded, otherwise 0 for an empty scale and 1 for a
      // load.
      st[0] = s.overload ? 2 : s.weight == 0 ? 0 : 1;
      st[1] = s.stable ? 1 : 0;
      st[2] = s.tare ? 1 : 0;
      st[4] = s.fault == Fault::Unit ? 1 : 0;
      st[5] = 3;
      Bytes t = le32(s.tare), w = le32(s.weight);
      std::copy(t.begin(), t.end(), st.begin() + 8);
      std::copy(w.begin(), w.end(), st.begin() + 12);
      return {i + 13, frame('W', command, st)};
    }
    // Without a match the buffer is kept until it passes 64 bytes, then cut to the last 12, the
    // longest start of a request that can still be unfinished. From 65 bytes, 53 are dropped.
    return {b.size() > 64 ? b.size() - 12 : 0, {}};
  }
  Bytes spoil(Bytes a) const override {
    // The second byte from the end is the sum. The closing carriage return stays, so the frame
    // looks whole and fails on its checksum alone.
    a[a.size() - 2] ^= 0x55;
    return a;
  }
};

// ---- CAS CL5000: text with hexadecimal fields and an XOR ----
class CasCL5000 : public Scale {
  // The length is three hexadecimal digits and, like the XOR, covers the data only. For 1250 g the
  // data W=4E2.w=3 is 9 characters, so the head reads W45F04,00L009: and the last byte is 7E.
  static Bytes answer(const std::string& command, const std::string& data) {
    char head[32];
    std::snprintf(head, sizeof head, "W%s,00L%03X:", command.c_str(), static_cast<unsigned>(data.size()));
    Bytes a = text(std::string(head) + data);
    uint8_t x = 0;
    for (char c : data) x ^= static_cast<uint8_t>(c);
    a.push_back(x);
    return a;
  }
  static Bytes refusal(const std::string& command, const char* code) {
    char r[16];
    // Only the first two characters of the command are echoed: 45F04 refused with 03 gives R45:E03
    // and a newline.
    std::snprintf(r, sizeof r, "R%.2s:E%s\n", command.c_str(), code);
    return text(r);
  }
  Parsed parse(const Bytes& b, const State& s) override {
    std::string t(b.begin(), b.end());
    size_t at = t.find('R');
    if (at == std::string::npos) return {b.size(), {}};
    size_t end = t.find('\n', at);
    // The line is not finished yet: drop what stands before the R and wait for the rest. When the
    // R is already first, this returns 0 and ends the loop in Answer.
    if (end == std::string::npos) return {at, {}};
    std::string command = t.substr(at + 1, 5);
    size_t used = end + 1;
    if (s.fault == Fault::Refuse) return {used, refusal(command, "03")};
    if (command == "45F03") return {used, answer(command, std::string("K=") + (s.fault == Fault::Unit ? "1" : "0") + ".C=1.F=322E3130")};
    if (command == "45F04") {
      char w[32];
      std::snprintf(w, sizeof w, "W=%X.w=3", static_cast<uint32_t>(s.weight));
      return {used, answer(command, w)};
    }
    return {used, refusal(command, "01")};
  }
  Bytes spoil(Bytes a) const override {
    a.back() ^= 0x01;
    return a;
  }
};

// ---- MERTECH: length-prefixed binary, identification in JSON ----
class Mertech : public Scale {
  static Bytes frame(uint8_t command, uint8_t status, const Bytes& data) {
    Bytes body = {0x02, 0x00, 0xFF, command, status};
    append(body, data);
    // The length counts the body alone, from 02 to the end of the data, and not its own four
    // bytes.
    Bytes f = le32(static_cast<int64_t>(body.size()));
    append(f, body);
    return f;
  }
  Parsed parse(const Bytes& b, const State& s) override {
    for (size_t i = 0; i + 8 <= b.size(); ++i) {
      // The length must be exactly 4, so a request takes 8 bytes. The byte at offset 5 is not
      // compared.
      if (b[i] != 4 || b[i + 1] || b[i + 2] || b[i + 3] || b[i + 4] != 2 || b[i + 6] != 0xFF) continue;
      uint8_t command = b[i + 7];
      if (s.fault == Fault::Refuse) return {i + 8, frame(command, 5, {})};
      if (command == 0x17) {
        Bytes id = {0, 0};
        append(id, text(R"({"scaleModel":"M-ER 725","serviceAppVersion":"1.4.2"})"));
        return {i + 8, frame(0x17, 0, id)};
      }
      // Overload also clears the stable bit. An empty, stable scale with a tare gives 1 + 2 + 4 =
      // 7.
      uint8_t flags = (s.stable && !s.overload ? 1 : 0) | (s.weight == 0 ? 2 : 0) | (s.tare ? 4 : 0) | (s.overload ? 0x20 : 0);
      Bytes data = le32(s.weight);
      append(data, le32(s.tare));
      data.push_back(flags);
      return {i + 8, frame(command, 0, data)};
    }
    return {b.size() > 64 ? b.size() - 7 : 0, {}};
  }
  Bytes spoil(Bytes a) const override {
    a[4] = 0x03;  // no checksum here: a body that does not start with 02
    return a;
  }
};

// ---- POS2 on port 1112: STX, length, payload, XOR ----
class POS2 : public Scale {
  static Bytes weight(const State& s) {
    char digits[16];
    // Padded to ten characters, the sign included: 1250 becomes 0000001250 and -5 becomes
    // -000000005. With the colon that makes the 11 bytes announced by 0B.
    std::snprintf(digits, sizeof digits, "%010lld", static_cast<long long>(s.weight));
    Bytes a = {0x02, 0x0B, ':'};
    append(a, text(std::string(digits, 10)));
    uint8_t x = 0;
    // Starts at the length byte and leaves out the leading 02. For 1250 the result is 37.
    for (size_t k = 1; k < a.size(); ++k) x ^= a[k];
    a.push_back(x);
    return a;
  }
  Parsed parse(const Bytes& b, const State& s) override {
    for (size_t i = 0; i + 8 <= b.size(); ++i) {
      if (b[i] != 0x02 || b[i + 1] != 0x05 || b[i + 2] != ':') continue;
      return {i + 8, weight(s)};
    }
    return {b.size() > 64 ? b.size() - 7 : 0, {}};
  }
  Bytes continuous(const State& s) const override { return weight(s); }
};

// ---- Массa-K: F8 55 CE, length, body, CRC ----
uint16_t crc16(const Bytes& body) {
  // The usual table form of the shift register over each high byte.
  static const auto table = [] {
    std::array<uint16_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
      uint16_t v = static_cast<uint16_t>(i << 8);
      for (int k = 0; k < 8; ++k) v = (v & 0x8000) ? static_cast<uint16_t>((v << 1) ^ 0x1021) : static_cast<uint16_t>(v << 1);
      t[i] = v;
    }
    return t;
  }();
  uint16_t crc = 0;
  // Each byte enters at the low end, with no zero bytes run through afterwards, so short bodies
  // pass unchanged: 28 0A gives 0x280A, sent as 0A 28.
  for (uint8_t b : body) crc = static_cast<uint16_t>(table[crc >> 8] ^ (crc << 8) ^ b);
  return crc;
}

// Two dialects share the framing. oneC_ selects which commands are known and whether the weight
// reply carries the tare and zero fields.
class MassaK : public Scale {
 public:
  explicit MassaK(bool oneC) : oneC_(oneC) {}

 private:
  static Bytes frame(const Bytes& body) {
    Bytes f = {0xF8, 0x55, 0xCE, uint8_t(body.size()), uint8_t(body.size() >> 8)};
    append(f, body);
    uint16_t c = crc16(body);
    f.push_back(uint8_t(c));
    f.push_back(uint8_t(c >> 8));
    return f;
  }
  Bytes weight(uint8_t command, const State& s) const {
    Bytes body = {command};
    append(body, le32(s.weight));
    body.push_back(s.fault == Fault::Unit ? 5 : 1);
    body.push_back(s.stable ? 1 : 0);
    // The short reply ends here with 7 bytes; the long one adds two flags and the tare, 13 in all.
    if (!oneC_) {
      body.push_back(s.tare ? 1 : 0);
      body.push_back(s.weight == 0 ? 1 : 0);
      append(body, le32(s.tare));
    }
    return body;
  }
  Parsed parse(const Bytes& b, const State& s) override {
    for (size_t i = 0; i + 8 <= b.size(); ++i) {
      // Requests carry a one-byte body, so the length must be 01 00 and the whole frame is 8
      // bytes. The CRC at the end is not verified.
      if (b[i] != 0xF8 || b[i + 1] != 0x55 || b[i + 2] != 0xCE || b[i + 3] != 1 || b[i + 4] != 0) continue;
      uint8_t command = b[i + 5];
      size_t used = i + 8;
      if (s.fault == Fault::Refuse) return {used, frame({0x28, 0x0A})};
      if (oneC_ && command == 0x90) {
        Bytes body = {0x50};
        append(body, le32(263));
        return {used, frame(body)};
      }
      if (oneC_ && command == 0xA0) return {used, frame(weight(0x10, s))};
      if (!oneC_ && command == 0x20) {
        Bytes body = {0x21};
        append(body, le32(42));
        // "МК-15" in Windows-1251, padded as the scales do.
        append(body, {0xCC, 0xCA, '-', '1', '5', 0, 0});
        return {used, frame(body)};
      }
      if (!oneC_ && command == 0x23) return {used, frame(weight(0x24, s))};
      // A command of the other dialect also lands here and gets F0.
      return {used, frame({0xF0})};
    }
    return {b.size() > 64 ? b.size() - 7 : 0, {}};
  }
  Bytes spoil(Bytes a) const override {
    a.back() ^= 0xFF;
    return a;
  }
  bool oneC_;
};

}  // namespace

// On an unknown name out is left untouched, so a caller may pass its live fault field directly.
bool ParseFault(const std::string& name, Fault& out) {
  static const std::map<std::string, Fault> names = {
      {"none", Fault::None},     {"silence", Fault::Silence},   {"noise", Fault::Noise}, {"split", Fault::Split},
      {"checksum", Fault::Checksum}, {"refuse", Fault::Refuse}, {"unit", Fault::Unit},   {"drop", Fault::Drop}};
  auto it = names.find(name);
  if (it == names.end()) return false;
  out = it->second;
  return true;
}

const std::vector<std::string>& Scale::Protocols() {
  // These names must match the ones Make compares with; the two lists are kept by hand.
  static const std::vector<std::string> p = {"cas-cl", "cas-cl5000", "mertech-m-er", "pos2", "massa-k-100", "massa-k-1c"};
  return p;
}

std::unique_ptr<Scale> Scale::Make(const std::string& protocol) {
  if (protocol == "cas-cl") return std::make_unique<CasCL>();
  if (protocol == "cas-cl5000") return std::make_unique<CasCL5000>();
  if (protocol == "mertech-m-er") return std::make_unique<Mertech>();
  if (protocol == "pos2") return std::make_unique<POS2>();
  if (protocol == "massa-k-100") return std::make_unique<MassaK>(false);
  if (protocol == "massa-k-1c") return std::make_unique<MassaK>(true);
  // An unknown name gives null, which the caller has to check.
  return nullptr;
}

State Scale::Get() const {
  std::lock_guard lk(mu_);
  return state_;
}

void Scale::Set(const State& s) {
  std::lock_guard lk(mu_);
  state_ = s;
}

Bytes Scale::spoil(Bytes a) const { return a; }

Reply Scale::Answer(Bytes& received) {
  Reply reply;
  // One snapshot for the whole call, so several requests in one buffer are answered from the same
  // state even if it changes meanwhile.
  State s = Get();
  for (;;) {
    Parsed p = parse(received, s);
    received.erase(received.begin(), received.begin() + static_cast<std::ptrdiff_t>(p.consumed));
    // Zero consumed means more bytes are needed, so stop. Bytes consumed without an answer were
    // noise: look again at what is left.
    if (p.consumed == 0 || p.answer.empty()) {
      if (p.consumed == 0) break;
      continue;
    }
    ++requests_;
    switch (s.fault) {
      // The request is used up and counted, but nothing is sent.
      case Fault::Silence: break;
      case Fault::Drop: reply.drop = true; return reply;
      case Fault::Noise: reply.chunks.push_back(text("~#noise#~ 13 37 ~#noise#~")); break;
      case Fault::Checksum: reply.chunks.push_back(spoil(p.answer)); break;
      case Fault::Split:
        // Pieces of three bytes, the last one shorter: a 14-byte reply becomes 3, 3, 3, 3 and 2.
        for (size_t i = 0; i < p.answer.size(); i += 3)
          reply.chunks.emplace_back(p.answer.begin() + static_cast<std::ptrdiff_t>(i),
                                    p.answer.begin() + static_cast<std::ptrdiff_t>(std::min(i + 3, p.answer.size())));
        break;
      default: reply.chunks.push_back(p.answer);
    }
  }
  return reply;
}

}  // namespace zm::scalesim
