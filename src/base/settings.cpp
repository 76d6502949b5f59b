#include "base/settings.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/trim.hpp"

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

// Blanks, tabs and a CR left over from a file written with CRLF line ends.
std::string trimSpaces(std::string_view text) { return std::string(trimSpace(text, " \t\r")); }

std::optional<std::uint64_t> parseUnsigned(std::string_view text) {
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// The non-empty, trimmed entries of a list split at any of separators.
std::vector<std::string> splitList(std::string_view text, std::string_view separators) {
    std::vector<std::string> entries;
    while (true) {
        auto end = text.find_first_of(separators);
        std::string entry = trimSpaces(text.substr(0, end));
        if (!entry.empty()) entries.push_back(std::move(entry));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return entries;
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
    s.maxResponseBytes = std::uint64_t{16} << 20;
    s.adminAddr = "127.0.0.1:8990";
    s.shutdownGrace = std::chrono::seconds(30);
    return s;
}

Result<std::string> readTextFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return fail("open {}: {}", path, std::strerror(errno));
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad()) return fail("read {}: {}", path, std::strerror(errno));
    return text.str();
}

Result<Settings> loadSettings(const GetEnv& getenv, const ReadFile& readFile) {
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
    if (const char* v = getenv("QIMO_MAX_RESPONSE_BYTES")) {
        auto bytes = parseUnsigned(v);
        if (!bytes || *bytes == 0) return bad("QIMO_MAX_RESPONSE_BYTES", v, "a positive number of bytes");
        s.maxResponseBytes = *bytes;
    }
    if (const char* v = getenv("QIMO_ADMIN_ADDR")) {
        std::string_view addr(v);
        // host:port with a port; an empty value turns the listener off.
        auto colon = addr.rfind(':');
        if (!addr.empty() && (colon == std::string_view::npos || !isHostPort(addr))) {
            return bad("QIMO_ADMIN_ADDR", v, "host:port, or empty to turn the admin listener off");
        }
        s.adminAddr = v;
    }
    if (const char* v = getenv("QIMO_SHUTDOWN_GRACE")) {
        auto seconds = parseUnsigned(v);
        if (!seconds || *seconds > 86'400) {
            return bad("QIMO_SHUTDOWN_GRACE", v, "a number of seconds from 0 to 86400");
        }
        s.shutdownGrace = std::chrono::seconds(*seconds);
    }
    if (const char* v = getenv("QIMO_API_TOKENS")) {
        std::string_view value(v);
        if (value.starts_with('@')) {
            std::string path(value.substr(1));
            Result<std::string> text = readFile ? readFile(path) : readTextFile(path);
            // The message names the file, never its content.
            if (!text) return fail("QIMO_API_TOKENS: {}", text.error().text());
            s.apiTokens = splitList(*text, "\n");
        } else {
            s.apiTokens = splitList(value, ",");
        }
        // Never echo the value: it is a secret.
        if (s.apiTokens.empty()) {
            return fail("QIMO_API_TOKENS: no token in it: expected comma-separated tokens or @FILE");
        }
    }
    if (const char* v = getenv("QIMO_CLIENT_PROXY_ALLOW")) {
        s.clientProxyAllow = splitList(v, ",");
        if (s.clientProxyAllow.empty()) {
            return bad("QIMO_CLIENT_PROXY_ALLOW", v, "comma-separated hosts, *.suffix patterns or CIDR ranges");
        }
    }
    return s;
}

}  // namespace qimo
