#include "client/descriptor_lease.hpp"

#include <memory>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace qimo {

namespace asio = boost::asio;

asio::awaitable<std::optional<DescriptorLease>> leaseDescriptors(
    DescriptorBudget& budget, std::size_t count, std::chrono::steady_clock::duration limit) {
    const auto executor = co_await asio::this_coro::executor;
    // The grant comes on whichever thread gave descriptors back: it only wakes the timer, on the
    // waiter's own thread.
    auto wake = std::make_shared<asio::steady_timer>(executor);
    DescriptorBudget::TicketPtr queued = budget.takeOrWait(
        count, [wake, executor] { asio::post(executor, [wake] { wake->cancel(); }); });
    if (!queued) co_return DescriptorLease(budget, count);

    // However the wait ends (the coroutine's frame may even be destroyed while it waits), the
    // ticket leaves the line once, and descriptors granted and not taken go back.
    LeaseTicket ticket(budget, std::move(queued), count);
    wake->expires_after(limit);
    boost::system::error_code ignored;
    co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    std::optional<DescriptorLease> lease = ticket.leave();
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) {
        // A lease taken just now goes back with it.
        throw boost::system::system_error(asio::error::operation_aborted, "exchange cancelled");
    }
    co_return lease;
}

}  // namespace qimo
