// Simulated retail scales of every protocol the program reads, with a
// settable weight and faults on demand; served over TCP and over a
// pseudo-terminal that stands in for a serial port.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zm::scalesim {

using Bytes = std::vector<uint8_t>;

enum class Fault {
  None,
  Silence,   // requests are read and never answered
  Noise,     // garbage instead of answers
  Split,     // answers come in 3-byte pieces a few milliseconds apart
  Checksum,  // answers with a wrong checksum
  Refuse,    // the protocol's error answer
  Unit,      // weight in a unit other than grams/kilograms
  Drop,      // the connection is closed on the next request
};
bool ParseFault(const std::string& name, Fault& out);

struct State {
  int64_t weight = 0;  // grams
  bool stable = true;
  int64_t tare = 0;  // grams; a tare is set when not zero
  bool overload = false;
  Fault fault = Fault::None;
};

// What to send back for the requests received so far.
struct Reply {
  std::vector<Bytes> chunks;
  bool drop = false;
};

class Scale {
 public:
  // "cas-cl", "cas-cl5000", "mertech-m-er", "pos2", "massa-k-100" or "massa-k-1c".
  static std::unique_ptr<Scale> Make(const std::string& protocol);
  static const std::vector<std::string>& Protocols();
  virtual ~Scale() = default;

  State Get() const;
  void Set(const State& s);
  template <class F>
  void Update(F f) {
    std::lock_guard lk(mu_);
    f(state_);
  }

  // Consumes the complete requests in received and answers them.
  Reply Answer(Bytes& received);
  int Requests() const { return requests_; }
  // The weight frame a scale in continuous mode sends unasked; empty for
  // protocols that only answer requests.
  Bytes Continuous() const { return continuous(Get()); }

 protected:
  // One request's answer, or nothing when the bytes hold no complete request.
  struct Parsed {
    size_t consumed = 0;  // 0: wait for more
    Bytes answer;         // empty: no answer
  };
  virtual Parsed parse(const Bytes& b, const State& s) = 0;
  // The answer spoiled for the checksum fault.
  virtual Bytes spoil(Bytes answer) const;
  virtual Bytes continuous(const State&) const { return {}; }

 private:
  mutable std::mutex mu_;
  State state_;
  std::atomic<int> requests_{0};
};

}  // namespace zm::scalesim
