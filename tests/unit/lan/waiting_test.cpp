#include <gtest/gtest.h>

#include "lan/waiting.hpp"

namespace zm::lan {
namespace {

// Arrivals in order (a host each, "-N" ends the N-th arrival); which
// arrivals were pushed out, in the order they went.
std::vector<int> pushedOut(size_t perHost, size_t total, const std::vector<std::string>& events) {
  Waiting w(perHost, total);
  std::vector<int> out;
  std::vector<uint64_t> ids;
  for (const auto& e : events) {
    if (e.front() == '-') {
      w.Remove(ids.at(std::stoi(e.substr(1))));
      continue;
    }
    int n = static_cast<int>(ids.size());
    auto placed = w.Add(e, [&out, n] { out.push_back(n); });
    for (const auto& drop : placed.dropped) drop();
    ids.push_back(placed.id);
  }
  return out;
}

TEST(Waiting, MakesRoomFromTheOldestOfWhoeverHoldsMost) {
  struct Case {
    const char* name;
    std::vector<std::string> events;
    std::vector<int> out;
  };
  const Case cases[] = {
      {"room for all", {"a", "a", "b", "c"}, {}},
      {"a host over its share loses its own oldest", {"a", "b", "a", "a", "a"}, {0, 2}},
      {"full of single hosts: the oldest goes", {"a", "b", "c", "d", "e"}, {0}},
      {"full: the host holding most pays", {"b", "a", "a", "c", "d"}, {1}},
      {"two hosts hold most: the older connection goes", {"a", "b", "b", "a", "c"}, {0}},
      {"an ended connection frees its place", {"a", "b", "c", "d", "-1", "e"}, {}},
      {"a pushed-out connection that ends later changes nothing", {"a", "b", "c", "d", "e", "-0", "f"}, {0, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(pushedOut(2, 4, c.events), c.out) << c.name;
}

// Sixteen hosts with four silent connections each keep a newcomer in.
TEST(Waiting, AFewBusyHostsNeverPushOutANewcomer) {
  Waiting w(4, 32);
  bool newcomerOut = false;
  w.Add("terminal", [&] { newcomerOut = true; });
  size_t pushed = 0;
  for (int round = 0; round < 3; ++round)
    for (int host = 0; host < 16; ++host)
      for (int i = 0; i < 4; ++i) {
        auto placed = w.Add("host" + std::to_string(host), [] {});
        pushed += placed.dropped.size();
        EXPECT_EQ(placed.dropped.size(), placed.droppedHosts.size());
      }
  EXPECT_FALSE(newcomerOut);
  EXPECT_EQ(w.Size(), 32u);
  EXPECT_EQ(pushed, 3u * 64 + 1 - 32);
}

}  // namespace
}  // namespace zm::lan
