// The station's door: checks tickets and passes, remembers used tickets and
// unlinked terminals in memory only, and hands every admitted terminal a
// fresh pass for the next 12 hours.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "core/error.hpp"
#include "core/time.hpp"
#include "lan/tokens.hpp"

namespace zm::lan {

// Read afresh at every admission, so a new binding or an unlink counts at once.
struct Identity {
  std::string Secret, DeviceID;
  int64_t CompanyID = 0;
};

struct Admission {
  std::string Terminal, Pass;
};

class Gate {
 public:
  Gate(std::function<Identity()> identity, NowFunc now);

  // The ticket wins when both are given.
  Result<Admission> Admit(const std::string& ticket, const std::string& pass);
  // Refuses the terminal for 12 hours; a repeat extends it.
  void Revoke(const std::string& terminal);
  bool isRevoked(const std::string& terminal);

 private:
  Result<std::string> checkTicket(const Identity& id, const std::string& ticket, Time now);
  Result<std::string> checkPass(const Identity& id, const std::string& pass, Time now);

  std::function<Identity()> identity_;
  NowFunc now_;
  std::mutex mu_;
  std::map<std::string, Time> nonces_;   // nonce -> kept until
  std::map<std::string, Time> revoked_;  // terminal -> refused until
};

}  // namespace zm::lan
