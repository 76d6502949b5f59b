#pragma once

// Name lookups for exchanges: the system's own rules (/etc/hosts, /etc/resolv.conf, nsswitch),
// many lookups at once without a thread per lookup waiting, and a lookup that can be given up
// (its exchange's limit passed, or its coroutine cancelled) without waiting for it to finish.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace qimo {

// Why a lookup found no address. The exchange turns it into its text
// ("dial tcp: lookup HOST: no such host" / "... i/o timeout" / "... CAUSE").
struct LookupFailure {
    enum class Kind { noSuchHost, timedOut, failed } kind = Kind::failed;
    std::string cause;  // for failed: the resolver's own text, in lower case ("server misbehaving")
};

struct LookupResult {
    std::vector<boost::asio::ip::tcp::endpoint>
        endpoints;          // in the resolver's order; empty on failure
    LookupFailure failure;  // meaningful when endpoints is empty
};

// Looks host up (a name, never an address literal: callers handle those) for TCP port port, IPv4
// and IPv6 alike, and gives up at deadline (Kind::timedOut). Runs on the awaiting coroutine's
// executor; no thread of the caller blocks. When the awaiting coroutine is cancelled (its
// cancellation slot), the lookup is given up at once and this throws boost::system::system_error
// with operation_aborted, as Asio's own operations do. Thread-safe: any number of io_contexts may
// look names up at once.
boost::asio::awaitable<LookupResult> lookUpHost(std::string host, std::uint16_t port,
                                                std::chrono::steady_clock::time_point deadline);

// Descriptors the resolver may hold at once for lookups in flight, whatever their number: the
// process's descriptor budget sets them aside at start, so an exchange leases only its socket.
std::size_t resolverDescriptorShare();

// Process-wide set-up of the resolver library, once, before threads start (initExchange).
void initNameResolver();

// What a resolver status means to an exchange (c-ares's ARES_* codes).
LookupFailure lookupFailureOfResolverStatus(int status);

// Test seam: lookups on context read their options (search, ndots, timeout, attempts) from
// resolvConfPath instead of /etc/resolv.conf, and ask the servers of serversCsv
// ("127.0.0.1:5353,[::1]:5353": a loopback fake's port, which resolv.conf cannot name) instead of
// its nameserver lines. Takes effect for lookups started after it.
void useResolverConfig(boost::asio::execution_context& context, std::string resolvConfPath,
                       std::string serversCsv);

}  // namespace qimo
