#pragma once

// Which hosts a client-given proxy may name (QIMO_CLIENT_PROXY_ALLOW): hosts, *.suffix patterns
// and CIDR ranges. Off unless set, and then the goods template answers exactly as without it.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "client/pinned_host.hpp"
#include "http/handler.hpp"

namespace qimo {

// An address range; IPv4 kept as IPv4 (an IPv4-mapped IPv6 address is checked as IPv4).
struct AddressRange {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // the first 4 for IPv4
    unsigned prefixLength = 0;
};

struct ProxyAllowList {
    std::vector<std::string> hosts;     // lower case, without a trailing dot
    std::vector<std::string> suffixes;  // from "*.example.com": ".example.com"
    std::vector<AddressRange> ranges;   // CIDR entries and bare IP addresses (as /32, /128)

    // No entry: the check is off and every client-given proxy is used as given.
    bool empty() const { return hosts.empty() && suffixes.empty() && ranges.empty(); }
};

// Parses the entries of QIMO_CLIENT_PROXY_ALLOW; an unusable one gives an error naming the
// variable and the entry. main calls it at start, so a typo stops the process before it listens.
Result<ProxyAllowList> parseProxyAllowList(const std::vector<std::string>& entries);

// Numeric addresses ("10.0.0.1", "::1") of a host name, looked up without blocking the calling
// thread. A parameter, so tests resolve as they like.
using Resolver =
    std::function<boost::asio::awaitable<Result<std::vector<std::string>>>(std::string host)>;

// The system resolver, as the exchanges use it (client/name_resolver.hpp): many lookups at once
// off the I/O threads, so a slow name server holds up only the lookups, never the connections.
boost::asio::awaitable<Result<std::vector<std::string>>> resolveHostAddresses(std::string host);

// What the exchange must do to reach an admitted proxy: the proxy's name pinned to the addresses
// checked, or nothing.
struct ProxyAdmission {
    std::vector<PinnedHost> pinnedAddresses;
};

// Decides whether the client-given proxy address may be used. A host named by a host or suffix
// entry is admitted by name. Otherwise every address of the host (the literal itself, or all that
// the resolver gives) must fall in a range entry; a name so admitted comes back pinned to them, so
// a second lookup at connect time cannot lead elsewhere. The error text is the refusal to show.
// allow and resolve must outlive the coroutine.
boost::asio::awaitable<Result<ProxyAdmission>> admitClientProxy(const ProxyAllowList& allow,
                                                                std::string proxy,
                                                                const Resolver& resolve);

// The 400 answer for a refused proxy: the usual JSON envelope with the reason.
HttpResponse proxyRefusedResponse(const Error& reason);

}  // namespace qimo
