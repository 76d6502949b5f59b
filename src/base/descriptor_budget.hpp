#pragma once

// The process's file descriptors as one budget that client connections and upstream sockets draw
// on alike: the open-file limit less what the process keeps for itself. A client connection is
// counted once it is accepted (it holds its descriptor already); upstream work asks before it
// opens anything and, when the budget is spent, waits in line for descriptors to come back
// instead of meeting "too many open files". Thread-safe: connections and exchanges of every I/O
// thread share one budget.
//
// Waiters are served strictly in the order they asked, so a large ask is not starved by small
// ones; a grant runs the waiter's callback on the thread that gave the descriptors back (outside
// the lock), which must only hand the news to the waiter's own thread.

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace qimo {

class DescriptorBudget {
  public:
    // What a waiter holds; withdraw() it however the wait ends.
    struct Ticket;
    using TicketPtr = std::shared_ptr<Ticket>;

    explicit DescriptorBudget(std::size_t capacity);
    DescriptorBudget(const DescriptorBudget&) = delete;
    DescriptorBudget& operator=(const DescriptorBudget&) = delete;

    // Changes the capacity (at start, before anything draws on it; tests).
    void setCapacity(std::size_t capacity);

    // Counts descriptors that exist already (an accepted connection's): always succeeds, even
    // past the capacity, which the caller's own cap is there to prevent.
    void take(std::size_t count);
    // Takes count when that many are free and nobody waits; false otherwise.
    bool tryTake(std::size_t count);
    // Returns descriptors; waiters first in line get them. Never more than are in use (a debug
    // build asserts).
    void give(std::size_t count);

    // Takes count now if possible (null then: nothing to wait for), else queues a waiter whose
    // onGranted runs once count descriptors are its own. onGranted runs on the giving thread and
    // may still be running when withdraw() returns: it must own what it touches.
    TicketPtr takeOrWait(std::size_t count, std::function<void()> onGranted);
    // Ends a wait however it ended. True when the descriptors had been granted: the caller holds
    // them (and gives them back when done); false when the waiter left the line without them.
    bool withdraw(const TicketPtr& ticket);

    std::size_t capacity() const;
    std::size_t inUse() const;
    // Free descriptors for someone who would not have to wait (zero while anyone waits).
    std::size_t available() const;
    std::size_t waiting() const;

  private:
    void grantWaiters(std::unique_lock<std::mutex>& lock);

    mutable std::mutex mutex_;
    std::size_t capacity_;
    std::size_t inUse_ = 0;
    std::list<TicketPtr> waiters_;
};

// The process's own budget, which upstream exchanges draw on. Unlimited until main sets its
// capacity from the open-file limit.
DescriptorBudget& processDescriptors();

}  // namespace qimo
