/*
 * Gathers the endpoints for a host and port, then tries them in order on one socket until a
 * connect succeeds. Pins win over a literal address, and a literal over a lookup. Lookup and
 * connects draw on the same clock limit, and the clock is set anew for each attempt so that one
 * silent address cannot use up the whole limit.
 */
#include "client/dial.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/ascii_case.hpp"
#include "client/cancellation.hpp"
#include "client/exchange_errors.hpp"

namespace qimo {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::string endpointText(const tcp::endpoint& endpoint) {
    return socketAddressText(endpoint.address().to_string(), endpoint.port());
}

}  // namespace

std::chrono::steady_clock::duration addressShare(std::chrono::steady_clock::duration left,
                                                 std::size_t remaining) {
    constexpr std::chrono::steady_clock::duration kSaneMinimum = std::chrono::seconds(2);
    // The max keeps a count of zero from dividing by zero.
    const auto share = left / static_cast<std::int64_t>(std::max<std::size_t>(remaining, 1));
    // With 12 s left for 8 addresses the share of 1.5 s is raised to 2 s, so six silent ones use
    // up the limit. The min keeps the raised share within what is left.
    return share >= kSaneMinimum ? share : std::min(kSaneMinimum, left);
}

std::vector<tcp::endpoint> pinnedEndpoints(const std::vector<PinnedHost>& pins,
                                           std::string_view host, std::uint16_t port) {
    std::vector<tcp::endpoint> endpoints;
    for (const PinnedHost& pin : pins) {
        // No match ends the search: several entries for one host and port all add their addresses.
        if (pin.port != port || !equalsAsciiNoCase(pin.host, host)) continue;
        for (const asio::ip::address& address : pin.addresses)
            endpoints.emplace_back(address, port);
    }
    return endpoints;
}

asio::awaitable<DialOutcome> dial(tcp::socket& socket, std::string host, std::uint16_t port,
                                  const std::vector<PinnedHost>& pins, HopClock& clock) {
    DialOutcome outcome;
    std::vector<tcp::endpoint> endpoints = pinnedEndpoints(pins, host, port);
    if (endpoints.empty()) {
        boost::system::error_code notAnAddress;
        // With an error code a host name is an ordinary result here, not an exception, and leads
        // to the lookup.
        const auto address = asio::ip::make_address(host, notAnAddress);
        if (!notAnAddress) {
            endpoints.emplace_back(address, port);
        } else {
            LookupResult found = co_await lookUpHost(host, port, clock.limit());
            if (found.endpoints.empty()) {
                outcome.kind = DialOutcome::Kind::lookupFailed;
                outcome.lookup = std::move(found.failure);
                co_return outcome;
            }
            endpoints = std::move(found.endpoints);
        }
    }

    // The default kind is connected, so this must be set before any way out of the loop.
    outcome.kind = DialOutcome::Kind::connectFailed;
    const HopClock::Clock::time_point limit = clock.limit();
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        const HopClock::Clock::time_point now = HopClock::Clock::now();
        const tcp::endpoint& endpoint = endpoints[i];
        if (now >= limit) {
            // Empty only when nothing was dialled, as when the lookup used up the limit.
            if (outcome.address.empty()) outcome.address = endpointText(endpoint);
            outcome.timedOut = true;
            break;
        }
        outcome.address = endpointText(endpoint);
        boost::system::error_code error;
        socket.open(endpoint.protocol(), error);
        if (error) {
            outcome.kind = DialOutcome::Kind::socketFailed;
            outcome.error = error;
            co_return outcome;
        }
        // The count includes the current address, so the last one gets all that is left.
        clock.expireAt(now + addressShare(limit - now, endpoints.size() - i));
        co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, error));
        if (!error) {
            // Without it Nagle's algorithm holds the request, written right after the client's
            // TLS Finished, until the peer acknowledges the Finished: in practice until the
            // server's session tickets arrive, a round trip more per exchange. Every write here
            // is a whole message, so nothing is gained by holding it. Failing to set it costs
            // only time.
            boost::system::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            outcome.kind = DialOutcome::Kind::connected;
            co_return outcome;
        }
        // Cancellation also lands in error, and without this check the loop would dial the next
        // address.
        co_await throwIfCancelled();
        boost::system::error_code ignored;
        socket.close(ignored);
        outcome.timedOut = clock.expired();
        outcome.error = error;
    }
    co_return outcome;
}

}  // namespace qimo
