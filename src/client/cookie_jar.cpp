#include "client/cookie_jar.hpp"

#include <arpa/inet.h>
#include <libpsl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "base/ascii_case.hpp"

namespace qimo {

namespace {

// A jar lives for one exchange of at most eleven hops; these bound what a hostile peer can make
// it hold: cookies past the count push the oldest out, and one larger than a browser keeps is
// not kept.
constexpr std::size_t kMaxCookies = 300;
constexpr std::size_t kMaxCookieBytes = 4096;

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view kBlank = " \t";
    const auto first = text.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

bool isIpAddress(const std::string& host) {
    std::array<unsigned char, sizeof(in6_addr)> address{};
    return inet_pton(AF_INET, host.c_str(), address.data()) == 1 ||
           inet_pton(AF_INET6, host.c_str(), address.data()) == 1;
}

// host is domain, or ends in "." + domain and is a name (an address has no parent domains).
bool domainMatches(const std::string& host, std::string_view domain) {
    if (host == domain) return true;
    return host.size() > domain.size() && host.ends_with(domain) &&
           host[host.size() - domain.size() - 1] == '.' && !isIpAddress(host);
}

// The public suffix list: the system's newest copy when there is one, else libpsl's own.
const psl_ctx_t* publicSuffixes() {
    static const psl_ctx_t* const list = [] {
        const psl_ctx_t* latest = psl_latest(nullptr);
        return latest != nullptr ? latest : psl_builtin();
    }();
    return list;
}

std::string_view pathOf(const TargetUrl& url) {
    const std::string_view target = url.target;
    return target.substr(0, target.find('?'));
}

// The directory of the request path: where a cookie without a Path attribute applies.
std::string defaultPath(std::string_view requestPath) {
    if (!requestPath.starts_with('/')) return "/";
    const auto slash = requestPath.rfind('/');
    return slash == 0 ? "/" : std::string(requestPath.substr(0, slash));
}

bool pathMatches(std::string_view requestPath, std::string_view cookiePath) {
    if (!requestPath.starts_with(cookiePath)) return false;
    return requestPath.size() == cookiePath.size() || cookiePath.ends_with('/') ||
           requestPath[cookiePath.size()] == '/';
}

// The browser's cookie date reading: tokens between delimiters, the first of each kind wins
// (a time "h:m:s", a day of one or two digits, a month name, a year of two to four digits).
std::optional<CookieJar::Clock::time_point> parseCookieDate(std::string_view text) {
    auto isDelimiter = [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte == 0x09 || (byte >= 0x20 && byte <= 0x2F) || (byte >= 0x3B && byte <= 0x40) ||
               (byte >= 0x5B && byte <= 0x60) || (byte >= 0x7B && byte <= 0x7E);
    };
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    // Leading digits of token, 1 to max of them, followed by no further digit.
    auto number = [&](std::string_view token, std::size_t min,
                      std::size_t max) -> std::optional<int> {
        std::size_t n = 0;
        while (n < token.size() && isDigit(token[n])) ++n;
        if (n < min || n > max) return std::nullopt;
        int value = 0;
        const std::string_view digits = token.substr(0, n);
        std::from_chars(digits.begin(), digits.end(), value);
        return value;
    };
    constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
    std::optional<int> hour, minute, second, day, month, year;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isDelimiter(text[i])) ++i;
        std::size_t end = i;
        while (end < text.size() && !isDelimiter(text[end])) ++end;
        const std::string_view token = text.substr(i, end - i);
        i = end;
        if (token.empty()) continue;
        if (!hour) {
            // hh:mm:ss, one or two digits each.
            auto h = number(token, 1, 2);
            const auto firstColon = token.find(':');
            if (h && firstColon != std::string_view::npos) {
                const auto rest = token.substr(firstColon + 1);
                auto m = number(rest, 1, 2);
                const auto secondColon = rest.find(':');
                if (m && secondColon != std::string_view::npos) {
                    if (auto s = number(rest.substr(secondColon + 1), 1, 2)) {
                        hour = h, minute = m, second = s;
                        continue;
                    }
                }
            }
        }
        if (!day) {
            if (auto d = number(token, 1, 2)) {
                day = d;
                continue;
            }
        }
        if (!month && token.size() >= 3) {
            const auto found = std::ranges::find_if(kMonths, [&](std::string_view name) {
                return equalsAsciiNoCase(token.substr(0, 3), name);
            });
            if (found != kMonths.end()) {
                month = static_cast<int>(found - kMonths.begin()) + 1;
                continue;
            }
        }
        if (!year) {
            if (auto y = number(token, 2, 4)) year = y;
        }
    }
    if (!hour || !day || !month || !year) return std::nullopt;
    if (*year >= 70 && *year <= 99) *year += 1900;
    if (*year >= 0 && *year <= 69) *year += 2000;
    if (*day < 1 || *day > 31 || *year < 1601 || *hour > 23 || *minute > 59 || *second > 59)
        return std::nullopt;
    using namespace std::chrono;
    const sys_days date = std::chrono::year{*year} /
                          std::chrono::month{static_cast<unsigned>(*month)} /
                          std::chrono::day{static_cast<unsigned>(*day)};
    return CookieJar::Clock::time_point(date + hours{*hour} + minutes{*minute} + seconds{*second});
}

}  // namespace

void CookieJar::take(const TargetUrl& from, std::string_view setCookieValue,
                     Clock::time_point now) {
    if (setCookieValue.size() > kMaxCookieBytes) return;
    std::string_view rest = setCookieValue;
    const std::string_view pair = rest.substr(0, rest.find(';'));
    rest.remove_prefix(std::min(rest.size(), pair.size() + 1));
    const auto equals = pair.find('=');
    if (equals == std::string_view::npos) return;
    Cookie cookie;
    cookie.name = std::string(trimmed(pair.substr(0, equals)));
    cookie.value = std::string(trimmed(pair.substr(equals + 1)));
    if (cookie.name.empty()) return;

    std::optional<Clock::time_point> maxAgeExpiry;
    std::optional<Clock::time_point> expiresAt;
    std::string domainAttribute;
    std::string pathAttribute;
    while (!rest.empty()) {
        const std::string_view attribute = rest.substr(0, rest.find(';'));
        rest.remove_prefix(std::min(rest.size(), attribute.size() + 1));
        const auto sign = attribute.find('=');
        const std::string_view key = trimmed(attribute.substr(0, sign));
        const std::string_view value = sign == std::string_view::npos
                                           ? std::string_view()
                                           : trimmed(attribute.substr(sign + 1));
        if (equalsAsciiNoCase(key, "max-age")) {
            // A number of seconds, perhaps negative; anything else leaves the attribute out.
            const bool negative = value.starts_with('-');
            const std::string_view digits = negative ? value.substr(1) : value;
            if (digits.empty() ||
                !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
                continue;
            long long seconds = std::numeric_limits<long long>::max();
            std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
            // Past ten years any age means "kept for this exchange".
            seconds = std::min<long long>(seconds, 10LL * 365 * 24 * 3600);
            maxAgeExpiry = negative || seconds == 0 ? Clock::time_point::min()
                                                    : now + std::chrono::seconds(seconds);
        } else if (equalsAsciiNoCase(key, "expires")) {
            if (auto at = parseCookieDate(value)) expiresAt = at;
        } else if (equalsAsciiNoCase(key, "domain")) {
            std::string_view domain = value;
            if (domain.starts_with('.')) domain.remove_prefix(1);
            domainAttribute = asciiLowered(domain);
        } else if (equalsAsciiNoCase(key, "path")) {
            pathAttribute = value.starts_with('/') ? std::string(value) : std::string();
        } else if (equalsAsciiNoCase(key, "secure")) {
            cookie.secure = true;
        }
    }
    // Max-Age wins over Expires.
    cookie.expires = maxAgeExpiry ? maxAgeExpiry : expiresAt;
    // A Secure cookie set over plain http could be read back over https as if the server set it.
    if (cookie.secure && !from.isHttps()) return;

    if (domainAttribute.empty()) {
        cookie.domain = from.host;
    } else {
        if (!domainMatches(from.host, domainAttribute)) return;
        // A Domain that names a public suffix ("com", "co.uk") would reach every site under it:
        // kept only as a cookie of the very host that set it.
        const bool publicSuffix =
            psl_is_public_suffix(publicSuffixes(), domainAttribute.c_str()) != 0;
        if (publicSuffix && domainAttribute != from.host) return;
        cookie.hostOnly = publicSuffix;
        cookie.domain = std::move(domainAttribute);
    }
    cookie.path = pathAttribute.empty() ? defaultPath(pathOf(from)) : std::move(pathAttribute);

    const auto same = std::ranges::find_if(cookies_, [&](const Cookie& kept) {
        return kept.name == cookie.name && kept.domain == cookie.domain && kept.path == cookie.path;
    });
    const bool expired = cookie.expires && *cookie.expires <= now;
    if (same != cookies_.end()) {
        if (expired) {
            cookies_.erase(same);
            return;
        }
        cookie.order = same->order;  // a replaced cookie keeps its place
        *same = std::move(cookie);
        return;
    }
    if (expired) return;
    if (cookies_.size() == kMaxCookies) {
        cookies_.erase(std::ranges::min_element(cookies_, {}, &Cookie::order));
    }
    cookie.order = nextOrder_++;
    cookies_.push_back(std::move(cookie));
}

std::string CookieJar::cookieHeader(const TargetUrl& to, Clock::time_point now) const {
    const std::string_view path = pathOf(to);
    std::vector<const Cookie*> chosen;
    for (const Cookie& cookie : cookies_) {
        if (cookie.expires && *cookie.expires <= now) continue;
        if (cookie.hostOnly ? to.host != cookie.domain : !domainMatches(to.host, cookie.domain))
            continue;
        if (!pathMatches(path, cookie.path)) continue;
        if (cookie.secure && !to.isHttps()) continue;
        chosen.push_back(&cookie);
    }
    std::ranges::sort(chosen, [](const Cookie* a, const Cookie* b) {
        if (a->path.size() != b->path.size()) return a->path.size() > b->path.size();
        return a->order < b->order;
    });
    std::string header;
    for (const Cookie* cookie : chosen) {
        if (!header.empty()) header += "; ";
        header += cookie->name;
        header += '=';
        header += cookie->value;
    }
    return header;
}

}  // namespace qimo
