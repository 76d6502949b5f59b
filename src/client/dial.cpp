#include "client/dial.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/ascii_case.hpp"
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
    const auto share = left / static_cast<std::int64_t>(std::max<std::size_t>(remaining, 1));
    return share >= kSaneMinimum ? share : std::min(kSaneMinimum, left);
}

asio::awaitable<void> throwIfCancelled() {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted, "exchange cancelled");
    }
}

std::vector<tcp::endpoint> pinnedEndpoints(const std::vector<std::string>& pins,
                                           std::string_view host, std::uint16_t port) {
    std::vector<tcp::endpoint> endpoints;
    for (std::string_view pin : pins) {
        const auto hostEnd = pin.find(':');
        if (hostEnd == std::string_view::npos || !equalsAsciiNoCase(pin.substr(0, hostEnd), host)) {
            continue;
        }
        const auto portEnd = pin.find(':', hostEnd + 1);
        if (portEnd == std::string_view::npos) continue;
        const std::string_view portText = pin.substr(hostEnd + 1, portEnd - hostEnd - 1);
        unsigned pinnedPort = 0;
        const auto [end, ec] =
            std::from_chars(portText.data(), portText.data() + portText.size(), pinnedPort);
        if (ec != std::errc{} || end != portText.data() + portText.size() || pinnedPort != port) {
            continue;
        }
        std::string_view addresses = pin.substr(portEnd + 1);
        while (!addresses.empty()) {
            const auto comma = addresses.find(',');
            std::string_view one = addresses.substr(0, comma);
            addresses =
                comma == std::string_view::npos ? std::string_view{} : addresses.substr(comma + 1);
            if (one.size() >= 2 && one.front() == '[' && one.back() == ']') {
                one = one.substr(1, one.size() - 2);
            }
            boost::system::error_code bad;
            const auto address = asio::ip::make_address(std::string(one), bad);
            if (!bad) endpoints.emplace_back(address, port);
        }
    }
    return endpoints;
}

asio::awaitable<DialOutcome> dial(tcp::socket& socket, std::string host, std::uint16_t port,
                                  const std::vector<std::string>& pins, HopClock& clock) {
    DialOutcome outcome;
    std::vector<tcp::endpoint> endpoints = pinnedEndpoints(pins, host, port);
    if (endpoints.empty()) {
        boost::system::error_code notAnAddress;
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

    outcome.kind = DialOutcome::Kind::connectFailed;
    const HopClock::Clock::time_point limit = clock.limit();
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        const HopClock::Clock::time_point now = HopClock::Clock::now();
        const tcp::endpoint& endpoint = endpoints[i];
        if (now >= limit) {
            if (outcome.address.empty()) outcome.address = endpointText(endpoint);
            outcome.timedOut = true;
            break;
        }
        outcome.address = endpointText(endpoint);
        boost::system::error_code error;
        socket.open(endpoint.protocol(), error);
        if (error) {
            outcome.kind = DialOutcome::Kind::socketFailed;
            outcome.osErrno = error.value();
            co_return outcome;
        }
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
        co_await throwIfCancelled();
        boost::system::error_code ignored;
        socket.close(ignored);
        outcome.timedOut = clock.expired();
        outcome.osErrno = outcome.timedOut ? 0 : error.value();
    }
    co_return outcome;
}

}  // namespace qimo
