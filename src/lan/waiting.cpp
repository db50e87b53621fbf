/*
 * Keeps a bounded table of connections ordered by arrival id, with a count per host, and evicts
 * entries to make room for newcomers. Add returns the evicted callbacks instead of running them:
 * it holds the mutex, which is not recursive, so a callback that called Remove there would
 * deadlock.
 */
#include "lan/waiting.hpp"

#include <algorithm>

namespace zm::lan {

Waiting::Waiting(size_t perHost, size_t total) : perHost_(perHost), total_(total) {}

// The caller holds mu_. With perHost 2 and total 3, when A holds two places and B one, a newcomer
// from A or from C displaces A's oldest.
std::map<uint64_t, Waiting::Entry>::iterator Waiting::victim(const std::string& host) {
  auto own = hosts_.find(host);
  std::string from;
  if (own != hosts_.end() && own->second >= perHost_) {
    from = host;
  } else if (entries_.size() >= total_) {
    size_t most = 0;
    for (const auto& [h, n] : hosts_) most = std::max(most, n);
    // The oldest of those holding most.
    for (const auto& [id, e] : entries_)
      if (hosts_[e.host] == most) return entries_.find(id);
  } else {
    return entries_.end();
  }
  return std::find_if(entries_.begin(), entries_.end(), [&](const auto& kv) { return kv.second.host == from; });
}

Waiting::Placed Waiting::Add(const std::string& host, Drop drop) {
  Placed placed;
  std::lock_guard lk(mu_);
  for (auto it = victim(host); it != entries_.end(); it = victim(host)) {
    placed.dropped.push_back(std::move(it->second.drop));
    placed.droppedHosts.push_back(it->second.host);
    if (--hosts_[it->second.host] == 0) hosts_.erase(it->second.host);
    entries_.erase(it);
  }
  placed.id = ++next_;
  entries_.emplace(placed.id, Entry{host, std::move(drop)});
  ++hosts_[host];
  return placed;
}

void Waiting::Remove(uint64_t id) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(id);
  // An evicted connection may still call Remove; returning here keeps its host's count from
  // dropping twice.
  if (it == entries_.end()) return;
  if (--hosts_[it->second.host] == 0) hosts_.erase(it->second.host);
  entries_.erase(it);
}

size_t Waiting::Size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

}  // namespace zm::lan
