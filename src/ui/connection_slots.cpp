/*
 * Limits how many connections are open at once by evicting the one that has waited longest when a
 * newcomer finds no place. The waiting list is kept in order of when each slot began to wait, and
 * its counters and flags change only under mu_. A slot gives its place back when destroyed, unless
 * it was evicted.
 */
#include "ui/connection_slots.hpp"

namespace zm::ui {

std::shared_ptr<ConnectionSlots> ConnectionSlots::Make(size_t capacity) {
  return std::shared_ptr<ConnectionSlots>(new ConnectionSlots(capacity));
}

ConnectionSlots::Entry ConnectionSlots::Enter(const ScopePtr& parent) {
  ScopePtr evicted;
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lk(mu_);
    if (open_ >= capacity_) {
      // All places are taken by slots that are not waiting, so the newcomer gets an empty Entry.
      if (waiting_.empty()) return {};
      Slot* oldest = waiting_.front();
      waiting_.pop_front();
      oldest->waiting_ = false;
      oldest->evicted_ = true;  // its place is the newcomer's from now on
      --open_;
      evicted = oldest->dropped_;
    }
    ++open_;
    slot.reset(new Slot(shared_from_this(), parent->Child()));
    slot->waiting_ = true;
    slot->queued_ = waiting_.insert(waiting_.end(), slot.get());
  }
  // Cancelled after the lock is released, since code that reacts to it may call Waiting or destroy
  // a slot, and both take mu_.
  if (evicted) evicted->Cancel();
  return {std::move(slot), evicted != nullptr};
}

size_t ConnectionSlots::Open() const {
  std::lock_guard lk(mu_);
  return open_;
}

void ConnectionSlots::setWaiting(Slot& s, bool waiting) {
  std::lock_guard lk(mu_);
  // An evicted slot must not rejoin the list, and a repeated call must not queue it twice.
  if (s.evicted_ || s.waiting_ == waiting) return;
  s.waiting_ = waiting;
  if (waiting) s.queued_ = waiting_.insert(waiting_.end(), &s);
  else waiting_.erase(s.queued_);
}

void ConnectionSlots::release(Slot& s) {
  std::lock_guard lk(mu_);
  // Enter has already passed this place on, so counting it down again would free one too many.
  if (s.evicted_) return;
  if (s.waiting_) waiting_.erase(s.queued_);
  --open_;
}

ConnectionSlots::Slot::~Slot() { owner_->release(*this); }

void ConnectionSlots::Slot::Waiting(bool waiting) { owner_->setWaiting(*this, waiting); }

}  // namespace zm::ui
