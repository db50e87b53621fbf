/*
 * Keeps one holder record per key under a single mutex. A claim by another id is refused or, with
 * take, displaces the holder, whose callback then runs after the lock is released.
 */
#include "lan/claims.hpp"

#include <optional>

namespace zm::lan {

Claims::Outcome Claims::Claim(const std::string& key, const std::string& id, const std::string& by, bool take,
                              LostFunc onLost) {
  std::optional<Record> previous;
  {
    std::lock_guard lk(mu_);
    auto it = owners_.find(key);
    if (it != owners_.end()) {
      if (it->second.id != id && !take) return {false, it->second.by};
      // Saved before the overwrite below. The same id claiming again just renews its name and
      // callback, and nobody is notified.
      if (it->second.id != id) previous = std::move(it->second);
    }
    owners_.insert_or_assign(key, Record{id, by, std::move(onLost)});
  }
  // The callback may queue a message; it never runs under the lock.
  if (previous && previous->onLost) previous->onLost(by);
  return {true, by};
}

void Claims::Release(const std::string& key, const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = owners_.find(key);
  // A displaced holder releasing late must not drop its successor's claim.
  if (it != owners_.end() && it->second.id == id) owners_.erase(it);
}

void Claims::ReleaseAll(const std::string& id) {
  std::lock_guard lk(mu_);
  std::erase_if(owners_, [&](const auto& kv) { return kv.second.id == id; });
}

}  // namespace zm::lan
