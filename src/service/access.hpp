#pragma once

// Opt-in access control of the public endpoints: bearer tokens (QIMO_API_TOKENS) and the hosts a
// client-given proxy may name (QIMO_CLIENT_PROXY_ALLOW). Both are off unless set, and then the
// public API answers exactly as without them.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/settings.hpp"
#include "service/http_types.hpp"
#include "service/routes.hpp"

namespace qimo {

// ---- Bearer tokens

inline constexpr std::string_view kUnauthorizedMessage = "未授权: 缺少或无效的访问令牌";

// True when authorization is "Bearer <one of tokens>" (scheme in any case). Every token is
// compared, each in constant time over equal lengths, so the timing tells nothing of them.
bool bearerTokenAccepted(std::string_view authorization, const std::vector<std::string>& tokens);

// The 401 answer: the usual JSON envelope and "WWW-Authenticate: Bearer".
HttpResponse unauthorizedResponse();

// The 401 answer when tokens are required and authorization does not carry one; nothing
// otherwise (also when no token is configured).
std::optional<HttpResponse> checkApiToken(const Settings& settings, std::string_view authorization);

// The routes with the token check in front of each: before the method rule and the parameters,
// so a caller without a token learns nothing of them. Unchanged when no token is configured.
// settings must outlive the routes.
RouteTable requireApiToken(const Settings& settings, RouteTable routes);

// ---- Client-given proxies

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
};

// Parses the entries of QIMO_CLIENT_PROXY_ALLOW; an unusable one gives an error naming the
// variable and the entry. main calls it at start, so a typo stops the process before it listens.
Result<ProxyAllowList> parseProxyAllowList(const std::vector<std::string>& entries);

// Numeric addresses ("10.0.0.1", "::1") of a host name. A parameter, so tests resolve as they like.
using Resolver = std::function<Result<std::vector<std::string>>(const std::string& host)>;

// The system resolver (getaddrinfo).
Result<std::vector<std::string>> resolveHostAddresses(const std::string& host);

// What the exchange must do to reach an admitted proxy: the CURLOPT_RESOLVE entries
// ("host:port:address[,address]") that pin a name to the addresses checked, or none.
struct ProxyAdmission {
    std::vector<std::string> pinnedAddresses;
};

// Decides whether the client-given proxy address may be used. A host named by a host or suffix
// entry is admitted by name. Otherwise every address of the host (the literal itself, or all that
// the resolver gives) must fall in a range entry; a name so admitted comes back pinned to them, so
// a second lookup at connect time cannot lead elsewhere. The error text is the refusal to show.
Result<ProxyAdmission> admitClientProxy(const ProxyAllowList& allow, std::string_view proxy,
                                        const Resolver& resolve);

// The 400 answer for a refused proxy: the usual JSON envelope with the reason.
HttpResponse proxyRefusedResponse(const Error& reason);

// The routes with the client-proxy check on the goods template: a request that its handler would
// serve and that names a proxy is admitted or refused (400) in the deferred work, before the work
// makes any connection; the method rule and missing parameters answer first, as without the list.
// Unchanged when the list is empty. allow must outlive the routes.
RouteTable requireAllowedProxy(const ProxyAllowList& allow, Resolver resolve, RouteTable routes);

}  // namespace qimo
