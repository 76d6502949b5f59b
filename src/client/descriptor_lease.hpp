#pragma once

// Upstream work's share of the process's descriptor budget (base/descriptor_budget.hpp): an
// exchange leases what its connections may need before it opens anything, waiting its turn when
// the budget is spent, and gives the lease back when it ends.

#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/descriptor_budget.hpp"

namespace qimo {

// A hop holds one socket at a time (a failed connect's socket is closed before the next is
// made), and the hops of an exchange run one after another, redirects included; lookups draw on
// the resolver's share, which the process sets aside at start (resolverDescriptorShare()).
inline constexpr std::size_t kDescriptorsPerExchange = 1;

// Descriptors the budget granted: given back exactly once, when the lease goes.
class DescriptorLease {
  public:
    DescriptorLease(DescriptorBudget& budget, std::size_t count)
        : budget_(&budget), count_(count) {}
    DescriptorLease(DescriptorLease&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)), count_(other.count_) {}
    DescriptorLease& operator=(DescriptorLease&&) = delete;
    DescriptorLease(const DescriptorLease&) = delete;
    DescriptorLease& operator=(const DescriptorLease&) = delete;
    ~DescriptorLease() {
        if (budget_ != nullptr) budget_->give(count_);
    }

    std::size_t count() const { return count_; }

  private:
    DescriptorBudget* budget_;
    std::size_t count_;
};

// A waiter's place in the budget's line, owned by the waiter. It leaves the line exactly once:
// when leave() turns it into the lease (the descriptors were granted) or into nothing, or when
// it goes, giving back what was granted and not taken.
class LeaseTicket {
  public:
    LeaseTicket(DescriptorBudget& budget, DescriptorBudget::TicketPtr ticket, std::size_t count)
        : budget_(&budget), ticket_(std::move(ticket)), count_(count) {}
    LeaseTicket(const LeaseTicket&) = delete;
    LeaseTicket& operator=(const LeaseTicket&) = delete;
    ~LeaseTicket() { static_cast<void>(leave()); }

    // The lease when the descriptors had been granted; nothing otherwise, and nothing on every
    // call after the first.
    std::optional<DescriptorLease> leave() {
        if (!ticket_) return std::nullopt;
        const DescriptorBudget::TicketPtr ticket = std::exchange(ticket_, nullptr);
        if (!budget_->withdraw(ticket)) return std::nullopt;
        return DescriptorLease(*budget_, count_);
    }

  private:
    DescriptorBudget* budget_;
    DescriptorBudget::TicketPtr ticket_;
    std::size_t count_;
};

// Leases count descriptors, suspending the coroutine (never the thread) while the budget is
// spent, for at most limit: none when the limit passed first. A cancelled coroutine leaves the
// line and throws operation_aborted, as Asio's own operations do.
boost::asio::awaitable<std::optional<DescriptorLease>> leaseDescriptors(
    DescriptorBudget& budget, std::size_t count, std::chrono::steady_clock::duration limit);

}  // namespace qimo
