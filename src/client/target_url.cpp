#include "client/target_url.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "base/ascii_case.hpp"
#include "base/query.hpp"

namespace qimo {

namespace {

// A URL that did not parse, without anything between "://" and an "@" of its authority.
std::string urlWithoutUserInfo(std::string_view text) {
    auto schemeEnd = text.find("://");
    if (schemeEnd == std::string_view::npos) return std::string(text);
    std::size_t authorityStart = schemeEnd + 3;
    std::size_t authorityEnd = text.find_first_of("/?#", authorityStart);
    auto at = text.substr(0, authorityEnd).rfind('@');
    if (at == std::string_view::npos || at < authorityStart) return std::string(text);
    return fmt::format("{}{}", text.substr(0, authorityStart), text.substr(at + 1));
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The length of the scheme before a ":" at the start of text (RFC 3986: a letter, then letters,
// digits, "+", "-" and "."); 0 when text does not start with one.
std::size_t schemeLength(std::string_view text) {
    if (text.empty() || !isAlpha(text[0])) return 0;
    std::size_t i = 1;
    while (i < text.size() && (isAlpha(text[i]) || isDigit(text[i]) || text[i] == '+' ||
                               text[i] == '-' || text[i] == '.')) {
        ++i;
    }
    return i < text.size() && text[i] == ':' ? i : 0;
}

// Blanks and control characters can't stand in a request line or a Host header.
bool hasBlankOrControl(std::string_view text) {
    return std::ranges::any_of(text, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7F;
    });
}

// A host name as written, its %XX escapes decoded; nullopt when it holds what no host name may.
std::optional<std::string> hostName(std::string_view written) {
    auto decoded = percentDecode(written);
    if (!decoded || decoded->empty()) return std::nullopt;
    constexpr std::string_view kNever = "\\<>\"^`{|}/?#@[]:";
    for (char c : *decoded) {
        if (hasBlankOrControl(std::string_view(&c, 1)) || kNever.find(c) != std::string_view::npos)
            return std::nullopt;
    }
    return decoded;
}

// An IPv6 literal between brackets: hex digits, ":" and "." (an embedded IPv4 address), and a
// zone ("%25eth0") that is kept in the URL but not in the host.
std::optional<std::string> ipv6Host(std::string_view inside) {
    std::string_view address = inside.substr(0, inside.find('%'));
    if (address.find(':') == std::string_view::npos) return std::nullopt;
    for (char c : address) {
        const bool hexDigit = isDigit(c) || (asciiLower(c) >= 'a' && asciiLower(c) <= 'f');
        if (!hexDigit && c != ':' && c != '.') return std::nullopt;
    }
    return asciiLowered(address);
}

struct Authority {
    std::string userInfo;  // with its "@", or ""
    std::string host;      // lower case, without brackets
    std::string hostText;  // as it goes back into the URL (brackets, case and zone kept)
    std::optional<int> port;
};

Result<Authority> parseAuthority(std::string_view authority, std::string_view whole) {
    Authority out;
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        out.userInfo = std::string(authority.substr(0, at + 1));
        authority.remove_prefix(at + 1);
    }
    std::string_view portText;
    bool hasPort = false;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return fail("parse \"{}\": Bad ipv6 address", whole);
        auto host = ipv6Host(authority.substr(1, close - 1));
        if (!host) return fail("parse \"{}\": Bad ipv6 address", whole);
        out.host = std::move(*host);
        out.hostText = std::string(authority.substr(0, close + 1));
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return fail("parse \"{}\": Bad ipv6 address", whole);
            hasPort = true;
            portText = rest.substr(1);
        }
    } else {
        std::string_view host = authority;
        if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
            host = authority.substr(0, colon);
            hasPort = true;
            portText = authority.substr(colon + 1);
        }
        if (host.empty()) return fail("parse \"{}\": missing host", whole);
        auto name = hostName(host);
        if (!name) return fail("parse \"{}\": Bad hostname", whole);
        out.hostText = *name;
        out.host = asciiLowered(*name);
    }
    // An empty port (":" alone) means the scheme's default, as browsers read it.
    if (hasPort && !portText.empty()) {
        int port = 0;
        auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
        const bool digitsOnly = std::ranges::all_of(portText, isDigit);
        if (!digitsOnly || ec != std::errc{} || end != portText.data() + portText.size() ||
            port > 65535) {
            return fail("parse \"{}\": Port number was not a decimal number between 0 and 65535",
                        whole);
        }
        // Nothing listens on port 0, so such a URL is refused like a bad one.
        if (port == 0) return fail("parse \"{}\": port 0", whole);
        out.port = port;
    }
    return out;
}

int defaultPort(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

// RFC 3986's remove_dot_segments, for a path made by resolving a relative reference.
std::string withoutDotSegments(std::string_view path) {
    std::string out;
    while (!path.empty()) {
        if (path.starts_with("../")) {
            path.remove_prefix(3);
        } else if (path.starts_with("./") || path.starts_with("/./")) {
            path.remove_prefix(2);
        } else if (path == "/.") {
            path = "/";
        } else if (path.starts_with("/../") || path == "/..") {
            path = path.size() == 3 ? std::string_view("/") : path.substr(3);
            const auto slash = out.rfind('/');
            out.erase(slash == std::string::npos ? 0 : slash);
        } else if (path == "." || path == "..") {
            path = {};
        } else {
            const auto next = path.find('/', path.starts_with('/') ? 1 : 0);
            const auto segment = path.substr(0, next);
            out += segment;
            path.remove_prefix(segment.size());
        }
    }
    return out;
}

// A redirect's path and query as a browser sends them: blanks, bytes outside ASCII and the
// characters no URL may hold written as %XX (existing escapes stay); control characters are left
// for the parse to refuse.
std::string escapedForRequestLine(std::string_view text) {
    constexpr std::string_view kUnsafe = " \"<>\\^`{|}";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80 || kUnsafe.find(c) != std::string_view::npos) {
            out += fmt::format("%{:02X}", byte);
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string TargetUrl::hostInUrl() const {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::string TargetUrl::hostHeader() const {
    if (port == defaultPort(scheme)) return hostInUrl();
    return fmt::format("{}:{}", hostInUrl(), port);
}

bool TargetUrl::sameOrigin(const TargetUrl& other) const {
    return scheme == other.scheme && port == other.port && host == other.host;
}

Result<TargetUrl> parseTargetUrl(std::string_view text, QueryForm form) {
    const std::string whole = urlWithoutUserInfo(text);
    const std::size_t schemeEnd = schemeLength(text);
    if (schemeEnd == 0) return fail("parse \"{}\": Bad scheme", whole);

    TargetUrl target;
    target.scheme = asciiLowered(text.substr(0, schemeEnd));
    if (target.scheme != "http" && target.scheme != "https") {
        return fail("unsupported protocol scheme \"{}\"", target.scheme);
    }
    // "http:/host" and "http://host" alike; a third slash leaves no host.
    std::string_view rest = text.substr(schemeEnd + 1);
    std::size_t slashes = 0;
    while (slashes < rest.size() && rest[slashes] == '/') ++slashes;
    if (slashes == 0) return fail("parse \"{}\": Bad URL", whole);
    if (slashes > 2) return fail("parse \"{}\": missing host", whole);
    rest.remove_prefix(slashes);

    const std::size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
    auto authority = parseAuthority(rest.substr(0, authorityEnd), whole);
    if (!authority) return std::unexpected(std::move(authority.error()));
    target.host = std::move(authority->host);
    target.port = authority->port.value_or(defaultPort(target.scheme));
    rest.remove_prefix(authorityEnd);

    // The fragment is the client's own; the path goes out as written (no "." or ".." folding).
    rest = rest.substr(0, rest.find('#'));
    const std::size_t queryStart = std::min(rest.find('?'), rest.size());
    const std::string path =
        queryStart == 0 ? std::string("/") : std::string(rest.substr(0, queryStart));
    if (hasBlankOrControl(path)) return fail("parse \"{}\": Bad path", whole);
    std::string_view query = queryStart < rest.size() ? rest.substr(queryStart + 1) : "";
    if (hasBlankOrControl(query)) return fail("parse \"{}\": Bad query", whole);
    const std::string sentQuery =
        form == QueryForm::reencoded ? reencodeQuery(query) : std::string(query);

    target.target = sentQuery.empty() ? path : path + "?" + sentQuery;
    const std::optional<int> givenPort = authority->port;
    const std::string port = givenPort.has_value() ? fmt::format(":{}", givenPort.value()) : "";
    const std::string origin = fmt::format("{}{}", authority->hostText, port);
    target.shown = fmt::format("{}://{}{}", target.scheme, origin, target.target);
    target.url =
        fmt::format("{}://{}{}{}", target.scheme, authority->userInfo, origin, target.target);
    return target;
}

Result<TargetUrl> resolveLocation(const TargetUrl& from, std::string_view location) {
    if (const std::size_t schemeEnd = schemeLength(location); schemeEnd != 0) {
        // What follows the authority is escaped; the authority is the parse's to judge.
        const std::size_t authorityStart =
            location.find_first_not_of('/', std::min(schemeEnd + 1, location.size()));
        const std::size_t pathStart =
            std::min(location.find_first_of("/?#", std::min(authorityStart, location.size())),
                     location.size());
        return parseTargetUrl(fmt::format("{}{}", location.substr(0, pathStart),
                                          escapedForRequestLine(location.substr(pathStart))),
                              QueryForm::asGiven);
    }

    // from.url is "scheme://authority" + target, and its target starts with "/".
    const std::size_t authorityStart = from.scheme.size() + 3;
    const std::size_t targetStart = from.url.find('/', authorityStart);
    const std::string_view origin = std::string_view(from.url).substr(0, targetStart);
    const std::string_view basePath = std::string_view(from.url).substr(
        targetStart, from.url.find('?', targetStart) - targetStart);
    const std::size_t queryStart = from.url.find('?', targetStart);
    const std::string_view baseQuery = queryStart == std::string::npos
                                           ? std::string_view()
                                           : std::string_view(from.url).substr(queryStart);

    const std::string escaped = escapedForRequestLine(location.substr(0, location.find('#')));
    location = escaped;
    std::string resolved;
    if (location.starts_with("//")) {
        resolved = fmt::format("{}:{}", from.scheme, location);
    } else if (location.empty()) {
        resolved = fmt::format("{}{}{}", origin, basePath, baseQuery);
    } else if (location.starts_with('?')) {
        resolved = fmt::format("{}{}{}", origin, basePath, location);
    } else {
        const std::size_t pathEnd = std::min(location.find('?'), location.size());
        const std::string_view path = location.substr(0, pathEnd);
        std::string merged;
        if (path.starts_with('/')) {
            merged = withoutDotSegments(path);
        } else {
            // Relative to the directory of the current path.
            const std::string_view directory = basePath.substr(0, basePath.rfind('/') + 1);
            merged = withoutDotSegments(fmt::format("{}{}", directory, path));
        }
        if (!merged.starts_with('/')) merged.insert(merged.begin(), '/');
        resolved = fmt::format("{}{}{}", origin, merged, location.substr(pathEnd));
    }
    return parseTargetUrl(resolved, QueryForm::asGiven);
}

}  // namespace qimo
