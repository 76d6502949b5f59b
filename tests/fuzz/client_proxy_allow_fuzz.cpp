// The client-proxy allow-list as an operator writes it (QIMO_CLIENT_PROXY_ALLOW), and the check of
// a client-given proxy against it. The input is lines: the setting's value, a client's proxy
// text, then the addresses the name resolves to (none: the lookup fails).
// What must hold: any value either gives a list or an error naming the setting; every entry of a
// list admits what it names (a range its first and last address, a host itself, a suffix a name
// below it) without a lookup where it names a host; a literal address is admitted exactly when a
// range holds it (bits compared here one by one); a name is admitted by its addresses only when
// all are in ranges, and is then pinned to them; a refusal never repeats the proxy's password.

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_settings.hpp"
#include "api/client_proxy_allow.hpp"
#include "base/setting_values.hpp"
#include "client/proxy_address.hpp"
#include "harness.hpp"
#include "support/run_sync.hpp"

namespace qimo::fuzz {

namespace {

constexpr std::string_view kRefusal = "代理地址不在允许范围内";

// ---- An independent reading of addresses and ranges

// A numeric address as the allow-list means it: an IPv4-mapped IPv6 address is IPv4.
std::optional<AddressRange> literalAddress(std::string_view text) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    const std::string copy(text);
    AddressRange a;
    if (inet_pton(AF_INET, copy.c_str(), a.bytes.data()) == 1) {
        a.prefixLength = 32;
        return a;
    }
    std::array<std::uint8_t, 16> six{};
    if (inet_pton(AF_INET6, copy.c_str(), six.data()) != 1) return std::nullopt;
    bool mapped = six[10] == 0xff && six[11] == 0xff;
    for (int i = 0; i < 10; ++i) mapped = mapped && six[i] == 0;
    if (mapped) {
        for (int i = 0; i < 4; ++i) a.bytes[i] = six[12 + i];
        a.prefixLength = 32;
        return a;
    }
    a.v6 = true;
    a.bytes = six;
    a.prefixLength = 128;
    return a;
}

bool bitAt(const AddressRange& a, unsigned bit) { return (a.bytes[bit / 8] >> (7 - bit % 8)) & 1; }

bool holds(const AddressRange& range, const AddressRange& address) {
    if (range.v6 != address.v6) return false;
    for (unsigned bit = 0; bit < range.prefixLength; ++bit) {
        if (bitAt(range, bit) != bitAt(address, bit)) return false;
    }
    return true;
}

bool anyHolds(const ProxyAllowList& allow, const AddressRange& address) {
    for (const AddressRange& range : allow.ranges) {
        if (holds(range, address)) return true;
    }
    return false;
}

// An address of a range as a proxy host names it: the range's first, or its last when `last`.
std::string hostAt(const AddressRange& range, bool last) {
    AddressRange a = range;
    const unsigned bits = range.v6 ? 128 : 32;
    if (last) {
        for (unsigned bit = range.prefixLength; bit < bits; ++bit) {
            a.bytes[bit / 8] = static_cast<std::uint8_t>(a.bytes[bit / 8] | (0x80u >> (bit % 8)));
        }
    }
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(range.v6 ? AF_INET6 : AF_INET, a.bytes.data(), text, sizeof text);
    return range.v6 ? "[" + std::string(text) + "]" : std::string(text);
}

// ---- Running the check

struct Admission {
    Result<ProxyAdmission> result;
    std::vector<std::string> lookups;  // the names the resolver was asked for
};

Admission admit(const ProxyAllowList& allow, const std::string& proxy,
                const std::vector<std::string>& addresses) {
    std::vector<std::string> lookups;
    const Resolver resolve =
        [&](std::string host) -> boost::asio::awaitable<Result<std::vector<std::string>>> {
        lookups.push_back(host);
        if (addresses.empty()) co_return fail("resolve {}: no address", host);
        co_return addresses;
    };
    Result<ProxyAdmission> result = testing::runSync(admitClientProxy(allow, proxy, resolve));
    if (!result) {
        fuzzCheck(result.error().text().starts_with(kRefusal),
                  "a refusal without the refusal's text");
    }
    return {std::move(result), std::move(lookups)};
}

void checkAdmittedByName(const ProxyAllowList& allow, const std::string& proxy, const char* what) {
    const Admission a = admit(allow, proxy, {});
    fuzzCheck(a.result.has_value(), what);
    fuzzCheck(a.lookups.empty() && a.result->pinnedAddresses.empty(),
              "a name entry needed a lookup");
}

// Every entry admits what it names.
void checkEntries(const ProxyAllowList& allow) {
    // Bounded, so a long list stays cheap; the entries past these are of the same kinds.
    constexpr std::size_t kChecked = 8;
    for (std::size_t i = 0; i < allow.ranges.size() && i < kChecked; ++i) {
        const AddressRange& range = allow.ranges[i];
        const unsigned bits = range.v6 ? 128 : 32;
        fuzzCheck(range.prefixLength <= bits, "a prefix longer than the address");
        for (unsigned bit = range.prefixLength; bit < bits; ++bit) {
            fuzzCheck(!bitAt(range, bit), "a range with bits set past its prefix");
        }
        for (bool last : {false, true}) {
            const std::string host = hostAt(range, last);
            const Admission a = admit(allow, "http://" + host + ":8080", {});
            // An IPv6 range may reach into the IPv4-mapped block (::/80 ends in
            // ::ffff:255.255.255.255), whose addresses are checked as the IPv4 addresses they are.
            const std::optional<AddressRange> literal = literalAddress(host);
            fuzzCheck(literal.has_value(), "a range's address does not read back");
            if (literal->v6 == range.v6) {
                fuzzCheck(a.result.has_value(), "a range does not admit its own address");
            } else {
                fuzzCheck(a.result.has_value() == anyHolds(allow, *literal),
                          "an IPv4-mapped address admitted other than as IPv4");
            }
            fuzzCheck(a.lookups.empty() && (!a.result || a.result->pinnedAddresses.empty()),
                      "an address was looked up");
        }
    }
    for (std::size_t i = 0; i < allow.hosts.size() && i < kChecked; ++i) {
        const std::string& host = allow.hosts[i];
        fuzzCheck(!host.empty() && !host.ends_with('.'),
                  "a host entry kept as an empty or dotted name");
        const std::string proxy = "http://" + host + ":3128";
        // Names the proxy parser takes as written (it allows fewer characters than host entries).
        if (parseProxyAddress(proxy))
            checkAdmittedByName(allow, proxy, "a host entry does not admit itself");
    }
    for (std::size_t i = 0; i < allow.suffixes.size() && i < kChecked; ++i) {
        const std::string& suffix = allow.suffixes[i];
        fuzzCheck(suffix.size() > 1 && suffix.front() == '.', "a suffix entry without its dot");
        const std::string proxy = "http://a" + suffix + ":3128";
        if (parseProxyAddress(proxy))
            checkAdmittedByName(allow, proxy, "a suffix entry does not admit a name below it");
    }
}

// The client's proxy: what the answer says against what the entries say.
void checkProxy(const ProxyAllowList& allow, const std::string& proxyText,
                const std::vector<std::string>& addresses) {
    const Admission a = admit(allow, proxyText, addresses);
    const Result<ProxyAddress> proxy = parseProxyAddress(proxyText);
    if (!proxy) {
        fuzzCheck(!a.result && a.lookups.empty(), "an unreadable proxy was admitted or looked up");
        return;
    }
    if (!a.result && proxy->password.size() >= 8) {
        fuzzCheck(a.result.error().text().find(proxy->password) == std::string::npos ||
                      proxy->hostPort().find(proxy->password) != std::string::npos,
                  "a refusal repeats the proxy's password");
    }
    if (const std::optional<AddressRange> literal = literalAddress(proxy->host)) {
        fuzzCheck(a.lookups.empty(), "a literal address was looked up");
        fuzzCheck(a.result.has_value() == anyHolds(allow, *literal),
                  "a literal address admitted other than by the ranges that hold it");
        return;
    }
    if (!a.result || a.result->pinnedAddresses.empty()) {
        // Refused, or admitted by a host or suffix entry: then without a lookup. Refused although
        // every address it resolved to is in a range: only when it resolved to none.
        if (a.result) fuzzCheck(a.lookups.empty(), "a name admitted by name was looked up");
        if (!a.result && !a.lookups.empty() && !addresses.empty()) {
            bool allHeld = true;
            for (const std::string& address : addresses) {
                const std::optional<AddressRange> parsed = literalAddress(address);
                allHeld = allHeld && parsed && anyHolds(allow, *parsed);
            }
            fuzzCheck(!allHeld, "a name whose every address is in a range was refused");
        }
        return;
    }
    // Admitted by its addresses: each was looked up once, is in a range and is pinned.
    fuzzCheck(a.lookups.size() == 1 && a.lookups[0] == proxy->host,
              "admitted without one lookup of the host");
    fuzzCheck(!allow.ranges.empty() && !addresses.empty(),
              "admitted by addresses without ranges or addresses");
    for (const std::string& address : addresses) {
        const std::optional<AddressRange> parsed = literalAddress(address);
        fuzzCheck(parsed && anyHolds(allow, *parsed),
                  "admitted with an address outside every range");
    }
    fuzzCheck(a.result->pinnedAddresses.size() == 1 &&
                  a.result->pinnedAddresses[0].host == proxy->host &&
                  a.result->pinnedAddresses[0].port == proxy->port &&
                  a.result->pinnedAddresses[0].addresses.size() == addresses.size(),
              "the pin does not name the host, the port and every address");
}

}  // namespace

void fuzzOne(std::string_view input) {
    std::vector<std::string> lines;
    while (!input.empty()) {
        const std::size_t newline = input.find('\n');
        lines.emplace_back(input.substr(0, newline));
        input = newline == std::string_view::npos ? std::string_view{} : input.substr(newline + 1);
    }
    if (lines.empty()) return;
    // The setting as the environment holds it: the value ends at its first NUL.
    const std::string value = lines[0].c_str();
    const Result<ApiSettings> settings =
        loadApiSettings(Environment([&](const char* name) -> const char* {
            return std::string_view(name) == "QIMO_CLIENT_PROXY_ALLOW" ? value.c_str() : nullptr;
        }));
    const std::vector<std::string> entries = splitList(value, ",");
    if (!settings) {
        fuzzCheck(settings.error().text().starts_with(
                      entries.empty() ? "QIMO_CLIENT_PROXY_ALLOW: unusable value"
                                      : "QIMO_CLIENT_PROXY_ALLOW: unusable entry"),
                  "an error that names no setting");
        return;
    }
    const ProxyAllowList* allow = &settings->clientProxyAllow;
    fuzzCheck(allow->hosts.size() + allow->suffixes.size() + allow->ranges.size() == entries.size(),
              "an entry taken as none or as two");
    checkEntries(*allow);

    if (lines.size() < 2) return;
    const std::vector<std::string> addresses(lines.begin() + 2, lines.end());
    checkProxy(*allow, lines[1], addresses);
}

}  // namespace qimo::fuzz
