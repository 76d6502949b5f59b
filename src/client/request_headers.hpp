#pragma once

// The header lines of an exchange's request, built from the caller's pairs plus what every
// exchange sends, as the request's lines.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace qimo {

// An exchange's caller headers as name/value pairs; a later pair with the same name replaces the
// earlier one.
using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kDefaultUserAgent = "qimo-api/1.0";

// "user-agent" -> "User-Agent", "accept-language" -> "Accept-Language". A name holding a
// character that cannot appear in a header name is returned unchanged.
std::string canonicalHeaderName(std::string_view name);

struct RequestHeaders {
    std::vector<std::string> lines;  // "Name: value", in the order sent, without the Cookie
    std::string cookie;              // the caller's Cookie value ("" when none)
};

// "Content-Type: application/json" first, then the caller's headers (a later pair replaces an
// earlier one of the same name), "Connection: close", the default User-Agent when the caller
// set none, and no Accept when the caller set none. Fails, naming the header, on a name that is
// not a token or a value holding CR, LF or NUL: such a value would add lines to the request.
Result<RequestHeaders> buildRequestHeaders(const Headers& caller);

// The caller's cookies, sent beside the exchange's own cookie store on the first host only.
// A response that sets a cookie of the same name takes that name over for the rest of the
// exchange, so the caller's value is not sent again next to the new one.
struct CallerCookies {
    std::vector<std::string> pairs;  // "name=value" as the caller wrote them

    static CallerCookies parse(std::string_view cookieHeader);
    void forget(std::string_view name);
    std::string line() const;  // pairs joined by "; "
};

// The cookie name of a Set-Cookie value ("a=b; Path=/" -> "a"), trimmed.
std::string_view setCookieName(std::string_view setCookieValue);

}  // namespace qimo
