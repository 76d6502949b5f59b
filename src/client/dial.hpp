#pragma once

// Connecting a hop's socket to a host: its addresses from the exchange's pinned entries, from
// the host itself when it is an address, or from a lookup; then each address in turn until one
// connects, all within the hop's connect limit.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "client/hop_clock.hpp"
#include "client/name_resolver.hpp"
#include "client/pinned_host.hpp"

namespace qimo {

struct DialOutcome {
    enum class Kind { connected, lookupFailed, socketFailed, connectFailed } kind = Kind::connected;
    LookupFailure lookup;             // lookupFailed
    bool timedOut = false;            // connectFailed: the last address's share of the limit passed
    boost::system::error_code error;  // socketFailed; connectFailed unless timedOut
    std::string address;              // "ip:port" connected to, or the last one dialled
};

// The part of what is left of the connect limit that the next of `remaining` addresses may take:
// an equal share, but never less than two seconds while that much is left, so that a list of
// many addresses still gives each a fair chance (the later ones then get what remains).
std::chrono::steady_clock::duration addressShare(std::chrono::steady_clock::duration left,
                                                 std::size_t remaining);

// The addresses the pins give host and port, in order; empty when none does.
std::vector<boost::asio::ip::tcp::endpoint> pinnedEndpoints(const std::vector<PinnedHost>& pins,
                                                            std::string_view host,
                                                            std::uint16_t port);

// Connects socket (closed on entry) to host, an IPv6 literal without brackets: its addresses in
// the order found, each given its share of the connect limit (addressShare), so that one that
// never answers does not take the time of those after it. Each socket that fails is closed before
// the next is opened. Throws operation_aborted when the awaiting coroutine is cancelled.
boost::asio::awaitable<DialOutcome> dial(boost::asio::ip::tcp::socket& socket, std::string host,
                                         std::uint16_t port, const std::vector<PinnedHost>& pins,
                                         HopClock& clock);

}  // namespace qimo
