/*
 * Guards routes by wrapping their handlers: one wrapper demands a bearer token, the other admits a
 * client's proxy only if an allow list covers it. List entries are parsed into hosts, suffixes and
 * ranges; a proxy is then tried as a literal address, next by name, and last by resolving the name
 * and testing its addresses against the ranges. Both wrappers return the table unchanged when
 * nothing is configured. Otherwise the wrapped handlers keep references to the settings or the
 * list, which must outlive the routes.
 */
#include "service/access.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <variant>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "base/query.hpp"
#include "service/envelope.hpp"
#include "service/request_rules.hpp"
#include "upstream/proxy_address.hpp"

namespace qimo {

namespace {

constexpr std::string_view kAllowVariable = "QIMO_CLIENT_PROXY_ALLOW";

std::string lowerCase(std::string_view text) {
    std::string out(text);
    // The cast matters: std::tolower is undefined for the negative values a plain char can take on
    // non-ASCII bytes.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The name as entries and hosts are compared: lower case, one trailing dot dropped.
std::string canonicalName(std::string_view host) {
    if (host.ends_with('.')) host.remove_suffix(1);
    return lowerCase(host);
}

bool isHostName(std::string_view name) {
    // 253 characters is the longest a DNS name can be in text form.
    if (name.empty() || name.size() > 253) return false;
    for (char c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') return false;
    }
    return name.front() != '.' && name.find("..") == std::string_view::npos;
}

// A numeric address, IPv4 or IPv6 (brackets allowed); an IPv4-mapped IPv6 address reads as IPv4.
std::optional<AddressRange> parseAddress(std::string_view text) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        text = text.substr(1, text.size() - 2);
    }
    // inet_pton needs a terminated string, which a view into a longer text does not give.
    std::string copy(text);
    AddressRange address;
    if (inet_pton(AF_INET, copy.c_str(), address.bytes.data()) == 1) {
        address.prefixLength = 32;
        return address;
    }
    if (inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) == 1) {
        static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::memcmp(address.bytes.data(), kMapped, sizeof kMapped) == 0) {
            std::memmove(address.bytes.data(), address.bytes.data() + 12, 4);
            std::fill(address.bytes.begin() + 4, address.bytes.end(), 0);
            address.prefixLength = 32;
            return address;
        }
        address.v6 = true;
        address.prefixLength = 128;
        return address;
    }
    return std::nullopt;
}

bool hostBitsClear(const AddressRange& range) {
    const unsigned bits = range.v6 ? 128 : 32;
    for (unsigned bit = range.prefixLength; bit < bits; ++bit) {
        if (range.bytes[bit / 8] & (0x80u >> (bit % 8))) return false;
    }
    return true;
}

bool inRange(const AddressRange& range, const AddressRange& address) {
    if (range.v6 != address.v6) return false;
    unsigned whole = range.prefixLength / 8, rest = range.prefixLength % 8;
    if (std::memcmp(range.bytes.data(), address.bytes.data(), whole) != 0) return false;
    // Needed before the masked comparison: for a /128 range whole is 16, one past the last address
    // byte.
    if (rest == 0) return true;
    // For a /12 range rest is 4, and 0xff00 >> 4 cut to a byte is 0xf0; second bytes 0x10 and 0x1f
    // then compare equal, 0x20 does not.
    auto mask = static_cast<std::uint8_t>(0xff00u >> rest);
    return (range.bytes[whole] & mask) == (address.bytes[whole] & mask);
}

bool inAnyRange(const ProxyAllowList& allow, const AddressRange& address) {
    return std::any_of(allow.ranges.begin(), allow.ranges.end(),
                       [&](const AddressRange& range) { return inRange(range, address); });
}

Result<AddressRange> parseRange(std::string_view entry) {
    auto slash = entry.find('/');
    // Without a slash the whole entry is taken, and parseAddress has already set the full prefix
    // length, so a bare address is a range of one.
    std::optional<AddressRange> range = parseAddress(entry.substr(0, slash));
    if (!range) return fail("not an IP address");
    if (slash == std::string_view::npos) return *range;
    std::string_view lengthText = entry.substr(slash + 1);
    // Written in IPv6 form (an IPv4-mapped address included), the prefix counts 128 bits.
    const bool written6 = entry.substr(0, slash).find(':') != std::string_view::npos;
    const unsigned bits = written6 ? 128 : 32;
    unsigned length = 0;
    // At most three digits keeps the sum below 1000, so it cannot overflow before the check
    // against bits.
    if (lengthText.empty() || lengthText.size() > 3) return fail("bad prefix length");
    for (char c : lengthText) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return fail("bad prefix length");
        length = length * 10 + static_cast<unsigned>(c - '0');
    }
    if (length > bits) return fail("bad prefix length");
    // An IPv4-mapped range keeps its meaning in IPv4 terms: ::ffff:10.0.0.0/104 is 10.0.0.0/8.
    if (!range->v6 && written6) {
        // A prefix shorter than 96 ends inside the mapping prefix and has no IPv4 equivalent; the
        // unsigned subtraction below would also wrap.
        if (length < 96) return fail("bad prefix length");
        length -= 96;
    }
    range->prefixLength = length;
    if (!hostBitsClear(*range)) return fail("address has bits set beyond the prefix");
    return *range;
}

// IPv6 gets brackets because its own colons would otherwise run into those that separate the pin's
// host, port and addresses.
std::string pinnedAddressText(const AddressRange& address) {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(address.v6 ? AF_INET6 : AF_INET, address.bytes.data(), text, sizeof text);
    // Built with fmt: GCC 12 at -O3 reports a false -Wrestrict overlap on "[" + std::string(...).
    return address.v6 ? fmt::format("[{}]", text) : std::string(text);
}

std::unexpected<Error> refused(const ProxyAddress& proxy) {
    return fail("代理地址不在允许范围内: {}", proxy.hostPort());
}

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

Digest digestOf(std::string_view text) {
    Digest digest{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
    return digest;
}

}  // namespace

bool bearerTokenAccepted(std::string_view authorization, const std::vector<std::string>& tokens) {
    constexpr std::string_view scheme = "bearer ";
    // The size test also rejects a header that ends right after the scheme, and comes first so
    // that substr always has a full scheme to compare.
    if (authorization.size() <= scheme.size() || lowerCase(authorization.substr(0, scheme.size())) != scheme) {
        return false;
    }
    std::string_view presented = authorization.substr(scheme.size());
    while (presented.starts_with(' ')) presented.remove_prefix(1);
    // Digests make every comparison the same length, so neither a token's content nor its length
    // shows in the time taken; no early exit, so neither does its position.
    const Digest given = digestOf(presented);
    bool accepted = false;
    for (const std::string& token : tokens) {
        const Digest expected = digestOf(token);
        accepted |= CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
    }
    // Two blanks after the scheme pass the size test and strip down to nothing; without this
    // condition an empty configured token would match them.
    return accepted && !presented.empty();
}

HttpResponse unauthorizedResponse() {
    HttpResponse response = jsonResponse(401, failureBody(kUnauthorizedMessage));
    response.headers.emplace_back("WWW-Authenticate", "Bearer");
    return response;
}

std::optional<HttpResponse> checkApiToken(const Settings& settings, std::string_view authorization) {
    if (settings.apiTokens.empty()) return std::nullopt;
    if (bearerTokenAccepted(authorization, settings.apiTokens)) return std::nullopt;
    return unauthorizedResponse();
}

RouteTable requireApiToken(const Settings& settings, RouteTable routes) {
    if (settings.apiTokens.empty()) return routes;
    for (Route& route : routes) {
        // The old handler is moved into the lambda before the lambda replaces it in the route.
        // Whether to wrap is decided once, above, while the tokens themselves are read through the
        // reference on each request.
        route.handler = [&settings, inner = std::move(route.handler)](const HttpRequest& request) -> HandlerOutcome {
            if (auto refused = checkApiToken(settings, request.authorization)) return *refused;
            return inner(request);
        };
    }
    return routes;
}

// The first unusable entry fails the whole list, so a mistyped entry is reported instead of being
// dropped from the list.
Result<ProxyAllowList> parseProxyAllowList(const std::vector<std::string>& entries) {
    ProxyAllowList allow;
    for (const std::string& entry : entries) {
        auto unusable = [&](std::string_view why) {
            return fail("{}: unusable entry \"{}\": {}; expected a host, *.suffix or a CIDR range",
                        kAllowVariable, entry, why);
        };
        if (entry.starts_with("*.")) {
            std::string suffix = canonicalName(std::string_view(entry).substr(2));
            if (!isHostName(suffix)) return unusable("not a host name after \"*.\"");
            // The leading dot stays, so *.lan matches gw.lan but neither lan itself nor gwlan.
            allow.suffixes.push_back("." + suffix);
        } else if (entry.find('/') != std::string::npos || parseAddress(entry)) {
            // A slash alone is enough to get here, so a malformed range is reported with
            // parseRange's reason and not as a bad host name.
            Result<AddressRange> range = parseRange(entry);
            if (!range) return unusable(range.error().text());
            allow.ranges.push_back(*range);
        } else {
            std::string host = canonicalName(entry);
            if (!isHostName(host)) return unusable("not a host name");
            allow.hosts.push_back(std::move(host));
        }
    }
    return allow;
}

Result<std::vector<std::string>> resolveHostAddresses(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo may list each address once per type; the search below
    // drops duplicates that remain and keeps the resolver's order.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
        return fail("resolve {}: {}", host, gai_strerror(rc));
    }
    // Owns the list from here on, so each return below frees it; after a failed lookup there is
    // none to free.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);
    std::vector<std::string> addresses;
    for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        char text[INET6_ADDRSTRLEN] = {};
        const void* raw = ai->ai_family == AF_INET
                              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
        if (inet_ntop(ai->ai_family, raw, text, sizeof text) == nullptr) continue;
        if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) addresses.emplace_back(text);
    }
    if (addresses.empty()) return fail("resolve {}: no address", host);
    return addresses;
}

// The cheap checks come first and the lookup last. An empty admission means the proxy passed by
// literal address or by name; one that passed by range carries a pin with the addresses that were
// checked.
Result<ProxyAdmission> admitClientProxy(const ProxyAllowList& allow, std::string_view proxyText,
                                        const Resolver& resolve) {
    Result<ProxyAddress> proxy = parseProxyAddress(proxyText);
    if (!proxy) return fail("代理地址不在允许范围内: 无法解析代理地址");

    // A literal address is checked as it is; there is nothing to look up or pin.
    if (std::optional<AddressRange> literal = parseAddress(proxy->host)) {
        if (inAnyRange(allow, *literal)) return ProxyAdmission{};
        return refused(*proxy);
    }

    const std::string name = canonicalName(proxy->host);
    if (std::find(allow.hosts.begin(), allow.hosts.end(), name) != allow.hosts.end()) return ProxyAdmission{};
    for (const std::string& suffix : allow.suffixes) {
        if (name.size() > suffix.size() && name.ends_with(suffix)) return ProxyAdmission{};
    }
    // With no ranges no resolved address could pass, so the refusal comes without the cost of a
    // lookup.
    if (allow.ranges.empty()) return refused(*proxy);

    // Every address the name has must be allowed: the exchange may connect to any of them.
    Result<std::vector<std::string>> addresses = resolve(proxy->host);
    // A failed or empty lookup refuses the proxy, with the same message as an unlisted one.
    if (!addresses || addresses->empty()) return refused(*proxy);
    std::string pin = proxy->host + ":" + std::to_string(proxy->port) + ":";
    for (std::size_t i = 0; i < addresses->size(); ++i) {
        std::optional<AddressRange> address = parseAddress((*addresses)[i]);
        if (!address || !inAnyRange(allow, *address)) return refused(*proxy);
        if (i > 0) pin += ",";
        pin += pinnedAddressText(*address);
    }
    return ProxyAdmission{{std::move(pin)}};
}

HttpResponse proxyRefusedResponse(const Error& reason) {
    return jsonResponse(400, failureBody(reason.text()));
}

namespace {

// The goods template's work, run only once the client's proxy is admitted. The resolver blocks
// the I/O thread while it looks a name up; it is only asked for names that no host or suffix
// entry admits, and only when CIDR entries are configured.
DeferredWork admittedWork(const ProxyAllowList& allow, Resolver resolve, std::string proxy,
                          DeferredWork work) {
    // proxy and work are parameters by value, so they live in the coroutine's frame; allow is a
    // reference and must outlive it. On refusal the work is never awaited.
    Result<ProxyAdmission> admission = admitClientProxy(allow, proxy, resolve);
    if (!admission) co_return proxyRefusedResponse(admission.error());
    // The exchange looks the name up again when it connects: the addresses checked here are not
    // yet handed to it (UpstreamRequest::pinnedAddresses could carry them).
    co_return co_await std::move(work);
}

}  // namespace

RouteTable requireAllowedProxy(const ProxyAllowList& allow, Resolver resolve, RouteTable routes) {
    if (allow.hosts.empty() && allow.suffixes.empty() && allow.ranges.empty()) return routes;
    for (Route& route : routes) {
        // Routes on other paths keep their handlers untouched.
        if (route.path != "/api/goodsTemplate") continue;
        route.handler = [&allow, resolve, inner = std::move(route.handler)](const HttpRequest& request) -> HandlerOutcome {
            // The inner handler goes first, unlike in the token guard: its own early answers, such
            // as a wrong method or missing parameters, come back as plain responses and need no
            // proxy check.
            HandlerOutcome outcome = inner(request);
            auto* work = std::get_if<DeferredWork>(&outcome);
            if (work == nullptr) return outcome;
            auto [proxy] = queryParameters(request, {"proxy"});
            if (proxy.empty()) return outcome;
            // The name is moved out because the coroutine can still be running after the request
            // is gone.
            return admittedWork(allow, resolve, std::move(proxy), std::move(*work));
        };
    }
    return routes;
}

}  // namespace qimo
