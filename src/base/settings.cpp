/*
 * Builds one Settings value by laying checked environment text over built-in defaults.
 * loadSettings starts from defaultSettings, asks getenv for one variable after another, checks the
 * text, mostly with the small parsers of the unnamed namespace, and returns an error at the first
 * value that does not fit. The parsers share no state: they take text and answer with a value, an
 * empty optional or false. Tokens take their own path through loadTokens, which may read a file
 * and keeps their text out of its messages. The last check joins the admin address and the admin
 * tokens, so it has to run after both are read.
 */
#include "base/settings.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/trim.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace qimo {

namespace {

// Parses into a type wider than the result, so that 65536 is seen as out of range instead of
// wrapping to 0 in the cast.
std::optional<std::uint16_t> parsePort(std::string_view text) {
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars skips no blanks and takes no sign, and it stops at the first character that is
    // not a digit. Comparing ptr with the end is therefore what refuses "80x"; an empty text
    // already comes back with an error code.
    if (ec != std::errc{} || ptr != text.data() + text.size() || value == 0 || value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// The check for empty text is needed because find_first_not_of finds nothing wrong in it.
bool isDigits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// A DNS name or IPv4 address, or an IPv6 address in brackets.
bool isHostName(std::string_view host) {
    if (host.empty()) return false;
    // Inside brackets only the character set is checked, not whether the address is well formed.
    // The size must exceed 2 so that "[]" does not pass as a host.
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
    // The last colon separates the port, except when it belongs to a bracketed IPv6 address. In
    // "[::1]" the character before it is another colon, so the whole text is a host; in
    // "[::1]:8443" it is "]", so the text is split. A bare "::1" is split into ":" and "1" and
    // refused, because isHostName takes no colon outside brackets.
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
    // Runs once more after the last separator, so "a,,b," yields four pieces, of which the two
    // empty ones are dropped. When no separator is left, substr(0, npos) takes the rest of the
    // text.
    while (true) {
        auto end = text.find_first_of(separators);
        std::string entry = trimSpaces(text.substr(0, end));
        if (!entry.empty()) entries.push_back(std::move(entry));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return entries;
}

// Seconds with an optional fraction ("30", "0.5"), to the millisecond; more than zero, at most a
// day.
std::optional<std::chrono::milliseconds> parseSeconds(std::string_view text) {
    auto dot = text.find('.');
    std::string_view whole = text.substr(0, dot);
    std::string_view fraction =
        dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
    // Six digits at most keep stoll from throwing on a huge number and the product with 1000 far
    // inside 64 bits.
    if (whole.empty() || !isDigits(whole) || whole.size() > 6) return std::nullopt;
    // A dot needs digits after it, so "5." is refused, as is ".5" by the check on the whole part.
    if (dot != std::string_view::npos && (fraction.empty() || !isDigits(fraction)))
        return std::nullopt;
    std::int64_t ms = std::stoll(std::string(whole)) * 1000;
    // The first fraction digit counts 100 ms, the second 10, the third 1; further digits are
    // checked but dropped. "1.25" becomes 1000 + 200 + 50 = 1250 ms.
    std::int64_t scale = 100;
    for (std::size_t i = 0; i < fraction.size() && i < 3; ++i, scale /= 10)
        ms += (fraction[i] - '0') * scale;
    // Tested after the fraction is cut to milliseconds, so "0.0004" ends at 0 and is refused like
    // "0".
    if (ms <= 0 || ms > 86'400'000) return std::nullopt;
    return std::chrono::milliseconds(ms);
}

// Callers have trimmed blanks, tabs and CRs from the ends, so what this finds is white space
// within an entry, or a newline, vertical tab or form feed anywhere in it.
bool hasWhiteSpace(std::string_view text) {
    return text.find_first_of(" \t\r\n\v\f") != std::string_view::npos;
}

// Tokens from a comma-separated value or, for "@FILE", from a file of one token a line, where
// blank lines and lines starting with "#" are skipped. A token holding white space, or shorter
// than kMinTokenBytes, stops the start. Messages name the entry, never a token.
Result<std::vector<std::string>> loadTokens(const char* name, std::string_view value,
                                            const ReadFile& readFile) {
    std::vector<std::string> tokens;
    // Shared by both sources so that file lines and list entries obey the same rules. It appends
    // to tokens on success; on failure the message carries just the kind of place and its number.
    auto take = [&](std::string_view entry, std::string_view where, std::size_t number) -> Status {
        if (hasWhiteSpace(entry))
            return fail("{}: the token of {} {} holds white space", name, where, number);
        if (entry.size() < kMinTokenBytes) {
            return fail("{}: the token of {} {} is shorter than {} bytes", name, where, number,
                        kMinTokenBytes);
        }
        tokens.emplace_back(entry);
        return {};
    };
    if (value.starts_with('@')) {
        std::string path(value.substr(1));
        // An empty readFile function means the real file system.
        Result<std::string> text = readFile ? readFile(path) : readTextFile(path);
        // The message names the file, never its content.
        if (!text) return fail("{}: {}", name, text.error().text());
        std::string_view rest = *text;
        // Skipped lines are counted too, so the number in a message matches the one a text editor
        // shows. A newline at the very end leads to one more pass with an empty entry, which is
        // skipped.
        for (std::size_t line = 1;; ++line) {
            auto newline = rest.find('\n');
            std::string_view entry = trimSpace(rest.substr(0, newline), " \t\r");
            rest =
                newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
            if (!entry.empty() && !entry.starts_with('#')) {
                if (Status taken = take(entry, "line", line); !taken)
                    return std::unexpected(taken.error());
            }
            if (newline == std::string_view::npos) break;
        }
    } else {
        // Numbers count the entries splitList kept: in ",,x" the token x is entry 1, not 3.
        std::size_t number = 0;
        for (const std::string& entry : splitList(value, ",")) {
            if (Status taken = take(entry, "entry", ++number); !taken)
                return std::unexpected(taken.error());
        }
    }
    // Never echo the value: it is a secret.
    if (tokens.empty())
        return fail("{}: no token in it: expected comma-separated tokens or @FILE", name);
    return tokens;
}

// The host part of "host:port" without IPv6 brackets.
std::string_view hostOf(std::string_view hostPort) {
    std::string_view host = hostPort.substr(0, hostPort.rfind(':'));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    return host;
}

}  // namespace

// Works on the address text alone and looks no name up: "localhost" parses as neither family and
// gives false.
bool isLoopbackAddress(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    // inet_pton needs a terminated string, which a view does not promise.
    const std::string text(host);
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// Fields not assigned here keep the initializers of the struct. Those set in both places, such as
// port, take the value given here.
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

// Opened in binary so that the bytes come back unchanged; CRs are left for the caller to trim. An
// empty file sets a failure flag on the string stream, not on file, and returns as empty text.
Result<std::string> readTextFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    // NOLINTNEXTLINE(concurrency-mt-unsafe): settings are read at start, before any thread.
    if (!file) return fail("open {}: {}", path, std::strerror(errno));
    std::ostringstream text;
    text << file.rdbuf();
    // NOLINTNEXTLINE(concurrency-mt-unsafe): settings are read at start, before any thread.
    if (file.bad()) return fail("read {}: {}", path, std::strerror(errno));
    return text.str();
}

// The error for several bad values is the one met first in the order below, and no half-filled
// Settings gets out. A pointer from getenv is used just within the block that asked for it, so it
// need not stay valid beyond the next call.
Result<Settings> loadSettings(const GetEnv& getenv, const ReadFile& readFile) {
    Settings s = defaultSettings();
    // Quotes the value in the message, so it must not be used for token variables; loadTokens
    // words its own errors.
    auto bad = [](const char* name, std::string_view value, std::string_view expected) {
        return fail("{}: unusable value \"{}\": expected {}", name, value, expected);
    };

    // Null means not set and keeps the default. An empty string is a set value and has to pass the
    // check like any other, so an empty QIMO_PORT is an error.
    if (const char* v = getenv("QIMO_PORT")) {
        auto port = parsePort(v);
        if (!port) return bad("QIMO_PORT", v, "a port number from 1 to 65535");
        s.port = *port;
    }
    struct HostSetting {
        const char* name;
        std::string* target;
    };
    // The targets point into the local s, so a checked value lands straight in its field. The text
    // is stored as written, port included.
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
        // Not splitList, because an empty entry is an error here: "a,,b" is refused instead of
        // shrinking to two hosts. The entries carry no port either, since gatewayPort is a setting
        // of its own.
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
        // Numbers of up to 18 digits fit a signed 64-bit integer. The value stays text, so leading
        // zeros are kept.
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
        if (!bytes || *bytes == 0)
            return bad("QIMO_MAX_RESPONSE_BYTES", v, "a positive number of bytes");
        s.maxResponseBytes = *bytes;
    }
    if (const char* v = getenv("QIMO_ADMIN_ADDR")) {
        std::string_view addr(v);
        // host:port with a port; an empty value turns the listener off.
        auto colon = addr.rfind(':');
        // isHostPort alone would accept a bare host, so the test for a colon is what refuses
        // "localhost".
        if (!addr.empty() && (colon == std::string_view::npos || !isHostPort(addr))) {
            return bad("QIMO_ADMIN_ADDR", v, "host:port, or empty to turn the admin listener off");
        }
        s.adminAddr = v;
    }
    if (const char* v = getenv("QIMO_SHUTDOWN_GRACE")) {
        auto seconds = parseUnsigned(v);
        // The range is checked before the conversion to chrono's signed count. Zero is allowed
        // here.
        if (!seconds || *seconds > 86'400) {
            return bad("QIMO_SHUTDOWN_GRACE", v, "a number of seconds from 0 to 86400");
        }
        s.shutdownGrace = std::chrono::seconds(*seconds);
    }
    for (auto [name, target] : {std::pair{"QIMO_API_TOKENS", &s.apiTokens},
                                std::pair{"QIMO_ADMIN_TOKENS", &s.adminTokens}}) {
        if (const char* v = getenv(name)) {
            Result<std::vector<std::string>> tokens = loadTokens(name, v, readFile);
            if (!tokens) return std::unexpected(std::move(tokens.error()));
            *target = std::move(*tokens);
        }
    }
    // The address is stored without brackets. An empty value is refused, so binding to every
    // interface by default means leaving the variable unset.
    if (const char* v = getenv("QIMO_LISTEN_ADDR")) {
        std::string_view host(v);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        std::string text(host);
        // Serves both calls as scratch space, being large enough for either family; just the
        // return codes matter.
        in6_addr any{};
        if (::inet_pton(AF_INET, text.c_str(), &any) != 1 &&
            ::inet_pton(AF_INET6, text.c_str(), &any) != 1) {
            return bad("QIMO_LISTEN_ADDR", v, "an IPv4 or IPv6 address, e.g. 127.0.0.1 or ::1");
        }
        s.listenAddr = std::move(text);
    }
    struct TimeSetting {
        const char* name;
        std::chrono::milliseconds* target;
    };
    for (auto [name, target] : {TimeSetting{"QIMO_HEADER_TIMEOUT", &s.headerTimeout},
                                TimeSetting{"QIMO_IDLE_TIMEOUT", &s.idleTimeout},
                                TimeSetting{"QIMO_WRITE_TIMEOUT", &s.writeTimeout}}) {
        if (const char* v = getenv(name)) {
            auto limit = parseSeconds(v);
            if (!limit) return bad(name, v, "seconds above 0 and at most 86400, e.g. 30 or 0.5");
            *target = *limit;
        }
    }
    if (const char* v = getenv("QIMO_MAX_CONNECTIONS")) {
        auto count = parseUnsigned(v);
        // Zero is refused although it is the field's default: deriving the limit at start is
        // chosen by leaving the variable unset.
        if (!count || *count == 0 || *count > 10'000'000) {
            return bad("QIMO_MAX_CONNECTIONS", v, "a number of connections from 1 to 10000000");
        }
        s.maxConnections = static_cast<std::size_t>(*count);
    }
    if (const char* v = getenv("QIMO_CLIENT_PROXY_ALLOW")) {
        s.clientProxyAllow = splitList(v, ",");
        // An empty list stands for the option being off, so a value such as "," is an error
        // instead of quietly meaning that. The entries themselves are not checked here.
        if (s.clientProxyAllow.empty()) {
            return bad("QIMO_CLIENT_PROXY_ALLOW", v,
                       "comma-separated hosts, *.suffix patterns or CIDR ranges");
        }
    }
    struct CacheTime {
        const char* name;
        std::chrono::seconds* target;
    };
    for (auto [name, target] :
         {CacheTime{"QIMO_ISBN_CACHE_TTL", &s.isbnCacheTtl},
          CacheTime{"QIMO_ISBN_CACHE_NEGATIVE_TTL", &s.isbnCacheNegativeTtl}}) {
        if (const char* v = getenv(name)) {
            auto seconds = parseUnsigned(v);
            // 30 days of 86,400 s make the 2,592,000 named in the message; change both together.
            // Zero passes and turns the caching in question off.
            if (!seconds || *seconds > std::uint64_t{30} * 86'400)
                return bad(name, v, "a number of seconds from 0 to 2592000");
            *target = std::chrono::seconds(*seconds);
        }
    }
    if (const char* v = getenv("QIMO_ISBN_CACHE_ENTRIES")) {
        auto entries = parseUnsigned(v);
        if (!entries || *entries == 0 || *entries > 100'000'000) {
            return bad("QIMO_ISBN_CACHE_ENTRIES", v, "a number of answers from 1 to 100000000");
        }
        s.isbnCacheEntries = static_cast<std::size_t>(*entries);
    }
    if (const char* v = getenv("QIMO_ISBN_CACHE_BYTES")) {
        auto bytes = parseUnsigned(v);
        if (!bytes || *bytes < (std::uint64_t{1} << 20) || *bytes > (std::uint64_t{1} << 40)) {
            return bad("QIMO_ISBN_CACHE_BYTES", v,
                       "a number of bytes from 1048576 (1 MiB) to 1099511627776 (1 TiB)");
        }
        s.isbnCacheBytes = static_cast<std::size_t>(*bytes);
    }
    if (const char* v = getenv("QIMO_LOG_FORMAT")) {
        const std::string_view format(v);
        // The comparison is exact, so "JSON" is refused.
        if (format == "text") {
            s.logFormat = LogFormat::text;
        } else if (format == "json") {
            s.logFormat = LogFormat::json;
        } else {
            return bad("QIMO_LOG_FORMAT", v, "text or json");
        }
    }
    // An admin port that other machines reach shows the process to them: only with a token.
    if (!s.adminAddr.empty() && s.adminTokens.empty() && !isLoopbackAddress(hostOf(s.adminAddr))) {
        return fail(
            "QIMO_ADMIN_ADDR: {} is not a loopback address: set QIMO_ADMIN_TOKENS too, which the "
            "admin listener then requires",
            s.adminAddr);
    }
    return s;
}

}  // namespace qimo
