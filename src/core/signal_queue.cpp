/*
 * Passes signalling and waiting to one shared Waiters object: Signal gives, TryTake and Wait take,
 * and Pending peeks without taking.
 */
#include "core/signal_queue.hpp"

#include "core/waiters.hpp"

namespace zm {

SignalQueue::SignalQueue() : waiters_(std::make_shared<Waiters>()) {}
void SignalQueue::Signal() { waiters_->Give(); }
bool SignalQueue::TryTake() { return waiters_->TryTake(); }

boost::asio::awaitable<void> SignalQueue::Wait() { return waiters_->Wait(); }
boost::asio::awaitable<void> SignalQueue::Pending() { return waiters_->Peek(); }

}  // namespace zm
