#include "api/client_proxy_allow.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <chrono>

#include "api/envelope.hpp"
#include "api/request_rules.hpp"
#include "base/ascii_case.hpp"
#include "client/name_resolver.hpp"
#include "client/proxy_address.hpp"

namespace qimo {

namespace {

constexpr std::string_view kAllowVariable = "QIMO_CLIENT_PROXY_ALLOW";

std::string lowerCase(std::string_view text) { return asciiLowered(text); }

// The name as entries and hosts are compared: lower case, one trailing dot dropped.
std::string canonicalName(std::string_view host) {
    if (host.ends_with('.')) host.remove_suffix(1);
    return lowerCase(host);
}

bool isEntryName(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    for (char c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_')
            return false;
    }
    // Called after one trailing dot is dropped: a name still ending in one ("host..") would be
    // kept and never match anything.
    return name.front() != '.' && name.back() != '.' && name.find("..") == std::string_view::npos;
}

// A numeric address, IPv4 or IPv6 (brackets allowed); an IPv4-mapped IPv6 address reads as IPv4.
std::optional<AddressRange> parseAddress(std::string_view text) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        text = text.substr(1, text.size() - 2);
    }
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
    if (rest == 0) return true;
    auto mask = static_cast<std::uint8_t>(0xff00u >> rest);
    return (range.bytes[whole] & mask) == (address.bytes[whole] & mask);
}

bool inAnyRange(const ProxyAllowList& allow, const AddressRange& address) {
    return std::any_of(allow.ranges.begin(), allow.ranges.end(),
                       [&](const AddressRange& range) { return inRange(range, address); });
}

Result<AddressRange> parseRange(std::string_view entry) {
    auto slash = entry.find('/');
    std::optional<AddressRange> range = parseAddress(entry.substr(0, slash));
    if (!range) return fail("not an IP address");
    if (slash == std::string_view::npos) return *range;
    std::string_view lengthText = entry.substr(slash + 1);
    // Written in IPv6 form (an IPv4-mapped address included), the prefix counts 128 bits.
    const bool written6 = entry.substr(0, slash).find(':') != std::string_view::npos;
    const unsigned bits = written6 ? 128 : 32;
    unsigned length = 0;
    if (lengthText.empty() || lengthText.size() > 3) return fail("bad prefix length");
    for (char c : lengthText) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return fail("bad prefix length");
        length = length * 10 + static_cast<unsigned>(c - '0');
    }
    if (length > bits) return fail("bad prefix length");
    // An IPv4-mapped range keeps its meaning in IPv4 terms: ::ffff:10.0.0.0/104 is 10.0.0.0/8.
    if (!range->v6 && written6) {
        if (length < 96) return fail("bad prefix length");
        length -= 96;
    }
    range->prefixLength = length;
    if (!hostBitsClear(*range)) return fail("address has bits set beyond the prefix");
    return *range;
}

// The checked address as the exchange dials it: the same bytes.
boost::asio::ip::address dialledAddress(const AddressRange& address) {
    if (address.v6) {
        boost::asio::ip::address_v6::bytes_type bytes;
        std::copy_n(address.bytes.begin(), bytes.size(), bytes.begin());
        return boost::asio::ip::address_v6(bytes);
    }
    boost::asio::ip::address_v4::bytes_type bytes;
    std::copy_n(address.bytes.begin(), bytes.size(), bytes.begin());
    return boost::asio::ip::address_v4(bytes);
}

std::unexpected<Error> refused(const ProxyAddress& proxy) {
    return fail("代理地址不在允许范围内: {}", proxy.hostPort());
}

}  // namespace

Result<ProxyAllowList> parseProxyAllowList(const std::vector<std::string>& entries) {
    ProxyAllowList allow;
    for (const std::string& entry : entries) {
        auto unusable = [&](std::string_view why) {
            return fail("{}: unusable entry \"{}\": {}; expected a host, *.suffix or a CIDR range",
                        kAllowVariable, entry, why);
        };
        if (entry.starts_with("*.")) {
            std::string suffix = canonicalName(std::string_view(entry).substr(2));
            if (!isEntryName(suffix)) return unusable("not a host name after \"*.\"");
            allow.suffixes.push_back("." + suffix);
        } else if (entry.find('/') != std::string::npos || parseAddress(entry)) {
            Result<AddressRange> range = parseRange(entry);
            if (!range) return unusable(range.error().text());
            allow.ranges.push_back(*range);
        } else {
            std::string host = canonicalName(entry);
            if (!isEntryName(host)) return unusable("not a host name");
            // A proxy named by an address is checked against the ranges only: kept as a host,
            // "10.0.0.8." would never admit anything.
            if (parseAddress(host)) return unusable("an IP address with a trailing dot");
            allow.hosts.push_back(std::move(host));
        }
    }
    return allow;
}

boost::asio::awaitable<Result<std::vector<std::string>>> resolveHostAddresses(std::string host) {
    // As long as the goods request's exchange may take to connect: a name that takes longer
    // could not be reached anyway.
    constexpr std::chrono::seconds kLookupLimit{30};
    LookupResult found =
        co_await lookUpHost(host, 0, std::chrono::steady_clock::now() + kLookupLimit);
    if (found.endpoints.empty()) {
        switch (found.failure.kind) {
            case LookupFailure::Kind::noSuchHost:
                co_return fail("resolve {}: no such host", host);
            case LookupFailure::Kind::timedOut:
                co_return fail("resolve {}: i/o timeout", host);
            case LookupFailure::Kind::failed:
                break;
        }
        co_return fail("resolve {}: {}", host, found.failure.cause);
    }
    std::vector<std::string> addresses;
    for (const auto& endpoint : found.endpoints) {
        std::string text = endpoint.address().to_string();
        if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
            addresses.push_back(std::move(text));
        }
    }
    co_return addresses;
}

boost::asio::awaitable<Result<ProxyAdmission>> admitClientProxy(const ProxyAllowList& allow,
                                                                std::string proxyText,
                                                                const Resolver& resolve) {
    Result<ProxyAddress> proxy = parseProxyAddress(proxyText);
    if (!proxy) co_return fail("代理地址不在允许范围内: 无法解析代理地址");

    // A literal address is checked as it is; there is nothing to look up or pin.
    if (std::optional<AddressRange> literal = parseAddress(proxy->host)) {
        if (inAnyRange(allow, *literal)) co_return ProxyAdmission{};
        co_return refused(*proxy);
    }

    const std::string name = canonicalName(proxy->host);
    if (std::find(allow.hosts.begin(), allow.hosts.end(), name) != allow.hosts.end())
        co_return ProxyAdmission{};
    for (const std::string& suffix : allow.suffixes) {
        if (name.size() > suffix.size() && name.ends_with(suffix)) co_return ProxyAdmission{};
    }
    if (allow.ranges.empty()) co_return refused(*proxy);

    // Every address the name has must be allowed: the exchange may connect to any of them.
    Result<std::vector<std::string>> addresses = co_await resolve(proxy->host);
    if (!addresses || addresses->empty()) co_return refused(*proxy);
    PinnedHost pin{
        .host = proxy->host, .port = static_cast<std::uint16_t>(proxy->port), .addresses = {}};
    for (const std::string& text : *addresses) {
        std::optional<AddressRange> address = parseAddress(text);
        if (!address || !inAnyRange(allow, *address)) co_return refused(*proxy);
        pin.addresses.push_back(dialledAddress(*address));
    }
    co_return ProxyAdmission{{std::move(pin)}};
}

HttpResponse proxyRefusedResponse(const Error& reason) {
    return jsonResponse(400, failureBody(reason.text()));
}

}  // namespace qimo
