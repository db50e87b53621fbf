// Connections the station has not let in yet (still in TLS or the request,
// or upgraded and not yet past hello), bounded per host and in all. A
// newcomer always gets a place: when its own host already holds its share,
// that host's oldest connection goes; when every place is taken, the oldest
// connection of the host holding most goes. So a few hosts that connect and
// say nothing cannot keep a terminal out, and admitted terminals are not
// counted here at all.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace zm::lan {

class Waiting {
 public:
  // Ends a connection; called outside the table's lock.
  using Drop = std::function<void()>;

  Waiting(size_t perHost, size_t total);

  struct Placed {
    uint64_t id = 0;
    // Connections that made room for this one, and their hosts.
    std::vector<Drop> dropped;
    std::vector<std::string> droppedHosts;
  };
  Placed Add(const std::string& host, Drop drop);
  // The connection was let in or has ended; a dropped one is already gone.
  void Remove(uint64_t id);
  size_t Size() const;

 private:
  struct Entry {
    std::string host;
    Drop drop;
  };
  // The place to free for a newcomer from host, when one must be freed.
  std::map<uint64_t, Entry>::iterator victim(const std::string& host);

  const size_t perHost_, total_;
  mutable std::mutex mu_;
  std::map<uint64_t, Entry> entries_;  // by arrival: the first is the oldest
  std::map<std::string, size_t> hosts_;
  uint64_t next_ = 0;
};

}  // namespace zm::lan
