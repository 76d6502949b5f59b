#include "base/descriptor_budget.hpp"

#include <cassert>
#include <limits>
#include <utility>
#include <vector>

namespace qimo {

struct DescriptorBudget::Ticket {
    std::size_t count = 0;
    std::function<void()> onGranted;
    bool granted = false;  // under the budget's lock
};

DescriptorBudget::DescriptorBudget(std::size_t capacity) : capacity_(capacity) {}

void DescriptorBudget::setCapacity(std::size_t capacity) {
    std::unique_lock lock(mutex_);
    capacity_ = capacity;
    grantWaiters(lock);
}

void DescriptorBudget::take(std::size_t count) {
    std::lock_guard lock(mutex_);
    inUse_ += count;
}

bool DescriptorBudget::tryTake(std::size_t count) {
    std::lock_guard lock(mutex_);
    if (!waiters_.empty() || inUse_ + count > capacity_) return false;
    inUse_ += count;
    return true;
}

void DescriptorBudget::give(std::size_t count) {
    std::unique_lock lock(mutex_);
    // More back than was taken is a double give somewhere: caught, never hidden.
    assert(count <= inUse_ && "descriptors given back beyond those in use");
    inUse_ -= count;
    grantWaiters(lock);
}

DescriptorBudget::TicketPtr DescriptorBudget::takeOrWait(std::size_t count,
                                                         std::function<void()> onGranted) {
    std::lock_guard lock(mutex_);
    if (waiters_.empty() && inUse_ + count <= capacity_) {
        inUse_ += count;
        return nullptr;
    }
    auto ticket = std::make_shared<Ticket>();
    ticket->count = count;
    ticket->onGranted = std::move(onGranted);
    waiters_.push_back(ticket);
    return ticket;
}

bool DescriptorBudget::withdraw(const TicketPtr& ticket) {
    if (!ticket) return false;
    std::unique_lock lock(mutex_);
    if (ticket->granted) return true;
    waiters_.remove(ticket);
    // The one that left may have been what held the line up.
    grantWaiters(lock);
    return false;
}

// In order, while the first in line fits. The callbacks run after the lock is let go: they post
// to other threads, which may call back into the budget.
void DescriptorBudget::grantWaiters(std::unique_lock<std::mutex>& lock) {
    std::vector<std::function<void()>> granted;
    while (!waiters_.empty() && inUse_ + waiters_.front()->count <= capacity_) {
        TicketPtr ticket = std::move(waiters_.front());
        waiters_.pop_front();
        inUse_ += ticket->count;
        ticket->granted = true;
        granted.push_back(std::move(ticket->onGranted));
    }
    lock.unlock();
    for (auto& notify : granted) notify();
}

std::size_t DescriptorBudget::capacity() const {
    std::lock_guard lock(mutex_);
    return capacity_;
}

std::size_t DescriptorBudget::inUse() const {
    std::lock_guard lock(mutex_);
    return inUse_;
}

std::size_t DescriptorBudget::available() const {
    std::lock_guard lock(mutex_);
    if (!waiters_.empty() || inUse_ >= capacity_) return 0;
    return capacity_ - inUse_;
}

std::size_t DescriptorBudget::waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

DescriptorBudget& processDescriptors() {
    // Never destroyed: exchanges abandoned at exit may still give descriptors back.
    static DescriptorBudget* const budget =
        new DescriptorBudget(std::numeric_limits<std::size_t>::max());
    return *budget;
}

}  // namespace qimo
