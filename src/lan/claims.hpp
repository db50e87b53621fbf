// Who holds which scale. Watching and weighing stay open to everybody; a
// claim only answers who uses the scale, and can be taken over, in which
// case the previous holder is told who took it.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace zm::lan {

class Claims {
 public:
  // Told the display name of whoever took the claim over.
  using LostFunc = std::function<void(const std::string& by)>;

  struct Outcome {
    bool granted = false;
    std::string holder;  // by, when granted; the current holder's name when refused
  };

  // id is the holder's identity, by its name for others. A claim held by
  // someone else is refused unless take is set.
  Outcome Claim(const std::string& key, const std::string& id, const std::string& by, bool take, LostFunc onLost);
  // Gives up the claim on key if id holds it.
  void Release(const std::string& key, const std::string& id);
  // Gives up every claim id holds.
  void ReleaseAll(const std::string& id);

 private:
  struct Record {
    std::string id, by;
    LostFunc onLost;
  };
  std::mutex mu_;
  std::map<std::string, Record> owners_;
};

}  // namespace zm::lan
