#include "base/settings.hpp"

#include <charconv>
#include <optional>

namespace qimo {

namespace {

std::optional<std::uint16_t> parsePort(std::string_view text) {
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || ptr != text.data() + text.size() || value == 0 || value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

bool isDigits(std::string_view text) {
    return !text.empty() &&
           text.find_first_not_of("0123456789") == std::string_view::npos;
}

// A DNS name or IPv4 address, or an IPv6 address in brackets.
bool isHostName(std::string_view host) {
    if (host.empty()) return false;
    if (host.front() == '[') {
        return host.size() > 2 && host.back() == ']' &&
               host.substr(1, host.size() - 2).find_first_not_of("0123456789abcdefABCDEF:.") ==
                   std::string_view::npos;
    }
    return host.find_first_not_of(
               "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") ==
           std::string_view::npos;
}

// host or host:port
bool isHostPort(std::string_view text) {
    auto colon = text.rfind(':');
    if (colon != std::string_view::npos && (text.front() != '[' || text[colon - 1] == ']')) {
        return isHostName(text.substr(0, colon)) && parsePort(text.substr(colon + 1)).has_value();
    }
    return isHostName(text);
}

std::string trimSpaces(std::string_view text) {
    auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

}  // namespace

Settings defaultSettings() {
    Settings s;
    s.port = 8989;
    s.sellerHost = "seller.marketplace.example";
    s.searchHost = "search.marketplace.example";
    s.itemSiteHost = "item.marketplace.example";
    s.shopHost = "shop.marketplace.example";
    s.gatewayHosts = {"gw.calf-elephant.example", "gw1.calf-elephant.example",
                      "gw2.calf-elephant.example", "gw3.calf-elephant.example"};
    s.gatewayPort = 10030;
    s.proxyListBaseURL = "http://proxy-list.example:8000";
    s.agentId = "10086";
    s.signSalt = "5173";
    return s;
}

Result<Settings> loadSettings(const GetEnv& getenv) {
    Settings s = defaultSettings();
    auto bad = [](const char* name, std::string_view value, std::string_view expected) {
        return fail("{}: unusable value \"{}\": expected {}", name, value, expected);
    };

    if (const char* v = getenv("QIMO_PORT")) {
        auto port = parsePort(v);
        if (!port) return bad("QIMO_PORT", v, "a port number from 1 to 65535");
        s.port = *port;
    }
    struct HostSetting {
        const char* name;
        std::string* target;
    };
    for (auto [name, target] : {HostSetting{"QIMO_SELLER_HOST", &s.sellerHost},
                                HostSetting{"QIMO_SEARCH_HOST", &s.searchHost},
                                HostSetting{"QIMO_ITEM_SITE_HOST", &s.itemSiteHost},
                                HostSetting{"QIMO_SHOP_HOST", &s.shopHost}}) {
        if (const char* v = getenv(name)) {
            if (!isHostPort(v)) return bad(name, v, "host or host:port");
            *target = v;
        }
    }
    if (const char* v = getenv("QIMO_GATEWAY_HOSTS")) {
        std::vector<std::string> hosts;
        std::string_view rest(v);
        while (true) {
            auto comma = rest.find(',');
            std::string host = trimSpaces(rest.substr(0, comma));
            if (!isHostName(host)) {
                return bad("QIMO_GATEWAY_HOSTS", v, "comma-separated host names");
            }
            hosts.push_back(std::move(host));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        s.gatewayHosts = std::move(hosts);
    }
    if (const char* v = getenv("QIMO_GATEWAY_PORT")) {
        auto port = parsePort(v);
        if (!port) return bad("QIMO_GATEWAY_PORT", v, "a port number from 1 to 65535");
        s.gatewayPort = *port;
    }
    if (const char* v = getenv("QIMO_PROXY_LIST_URL")) {
        std::string_view url(v);
        constexpr std::string_view scheme = "http://";
        if (url.ends_with('/')) url.remove_suffix(1);
        if (!url.starts_with(scheme) || !isHostPort(url.substr(scheme.size()))) {
            return bad("QIMO_PROXY_LIST_URL", v, "http://host:port");
        }
        s.proxyListBaseURL = std::string(url);
    }
    if (const char* v = getenv("QIMO_AGENT_ID")) {
        if (!isDigits(v) || std::string_view(v).size() > 18) {
            return bad("QIMO_AGENT_ID", v, "a decimal number");
        }
        s.agentId = v;
    }
    if (const char* v = getenv("QIMO_SIGN_SALT")) {
        if (!isDigits(v) || std::string_view(v).size() != 4) {
            return bad("QIMO_SIGN_SALT", v, "four decimal digits");
        }
        s.signSalt = v;
    }
    return s;
}

}  // namespace qimo
