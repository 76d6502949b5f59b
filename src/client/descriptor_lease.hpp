#pragma once

// Upstream work's share of the process's descriptor budget (base/descriptor_budget.hpp): an
// exchange leases what its connections may need before it opens anything, waiting its turn when
// the budget is spent, and gives the lease back when it ends.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/descriptor_budget.hpp"

namespace qimo {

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

// Descriptors one exchange may hold at once when it connects to host: one socket for an address
// literal; for a name, also the resolver's wake-up pair and a second socket while both address
// families are tried.
std::size_t descriptorsToReach(std::string_view host);

// Leases count descriptors, suspending the coroutine (never the thread) while the budget is
// spent, for at most limit: none when the limit passed first. A cancelled coroutine leaves the
// line and throws operation_aborted, as Asio's own operations do.
boost::asio::awaitable<std::optional<DescriptorLease>> leaseDescriptors(
    DescriptorBudget& budget, std::size_t count, std::chrono::steady_clock::duration limit);

}  // namespace qimo
