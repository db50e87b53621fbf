// How many connections the settings server holds at once. Each one costs a
// descriptor, and callers that never finish their request must not use them
// all up: when every slot is taken, the connection that has waited longest
// for its request makes room for a newcomer; when none is waiting (all are
// answering or streaming), the newcomer is turned away.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

#include "core/scope.hpp"

namespace zm::ui {

class ConnectionSlots : public std::enable_shared_from_this<ConnectionSlots> {
 public:
  // A connection's place, held for its life.
  class Slot {
   public:
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    // Waiting for a request (its head or body), or busy with one.
    void Waiting(bool waiting);
    // Cancelled when the connection must make room, or with the parent.
    const ScopePtr& Dropped() const { return dropped_; }

   private:
    friend class ConnectionSlots;
    Slot(std::shared_ptr<ConnectionSlots> owner, ScopePtr dropped) : owner_(std::move(owner)), dropped_(std::move(dropped)) {}
    std::shared_ptr<ConnectionSlots> owner_;
    ScopePtr dropped_;
    std::list<Slot*>::iterator queued_;
    bool waiting_ = false;
    bool evicted_ = false;
  };

  struct Entry {
    std::shared_ptr<Slot> slot;  // none: turned away
    bool madeRoom = false;       // a waiting connection was dropped for it
  };

  static std::shared_ptr<ConnectionSlots> Make(size_t capacity);
  // A slot for a new connection, waiting for its request; its scope is a
  // child of parent.
  Entry Enter(const ScopePtr& parent);
  size_t Open() const;

 private:
  explicit ConnectionSlots(size_t capacity) : capacity_(capacity) {}
  void release(Slot& s);
  void setWaiting(Slot& s, bool waiting);

  const size_t capacity_;
  mutable std::mutex mu_;
  size_t open_ = 0;
  std::list<Slot*> waiting_;  // longest waiting first
};

}  // namespace zm::ui
