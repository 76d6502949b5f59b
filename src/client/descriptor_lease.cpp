#include "client/descriptor_lease.hpp"

#include <arpa/inet.h>

#include <memory>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace qimo {

namespace asio = boost::asio;

std::size_t descriptorsToReach(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    const std::string text(host);
    in6_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) == 1 ||
        inet_pton(AF_INET6, text.c_str(), &address) == 1) {
        return 1;
    }
    return 4;
}

asio::awaitable<std::optional<DescriptorLease>> leaseDescriptors(
    DescriptorBudget& budget, std::size_t count, std::chrono::steady_clock::duration limit) {
    const auto executor = co_await asio::this_coro::executor;
    // The grant comes on whichever thread gave descriptors back: it only wakes the timer, on the
    // waiter's own thread.
    auto wake = std::make_shared<asio::steady_timer>(executor);
    DescriptorBudget::TicketPtr ticket = budget.takeOrWait(
        count, [wake, executor] { asio::post(executor, [wake] { wake->cancel(); }); });
    if (!ticket) co_return DescriptorLease(budget, count);

    // However the wait ends (the coroutine's frame may even be destroyed while it waits), the
    // waiter leaves the line; descriptors granted to it and not kept go back.
    struct Leave {
        DescriptorBudget& budget;
        const DescriptorBudget::TicketPtr& ticket;
        std::size_t count;
        bool done = false;
        bool held() {
            done = true;
            return budget.withdraw(ticket);
        }
        ~Leave() {
            if (!done && budget.withdraw(ticket)) budget.give(count);
        }
    } leave{budget, ticket, count};

    wake->expires_after(limit);
    boost::system::error_code ignored;
    co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    const bool held = leave.held();
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) {
        if (held) budget.give(count);
        throw boost::system::system_error(asio::error::operation_aborted, "exchange cancelled");
    }
    if (!held) co_return std::nullopt;
    co_return DescriptorLease(budget, count);
}

}  // namespace qimo
