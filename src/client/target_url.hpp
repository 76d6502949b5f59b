#pragma once

// The URL of one hop of an exchange: checked, its query re-encoded on the first hop, and a form
// fit for error texts.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace qimo {

struct TargetUrl {
    std::string url;     // as requested (no fragment)
    std::string shown;   // as named in error texts: the same without user information
    std::string scheme;  // "http" or "https"
    std::string host;    // lower case; an IPv6 literal without its brackets
    int port = 0;        // explicit or the scheme's default
    std::string target;  // the request line's target: path and query ("/a/b?x=1"), never empty

    // The Host header's value: the host (an IPv6 literal in brackets), and ":port" unless the
    // port is the scheme's default.
    std::string hostHeader() const;
    // The host as written in a URL authority: an IPv6 literal in brackets.
    std::string hostInUrl() const;

    bool isHttps() const { return scheme == "https"; }
    // Same scheme, host and port: the caller's Cookie header may follow a redirect only there.
    bool sameOrigin(const TargetUrl& other) const;
};

// How the query of a parsed URL is sent: sorted and form-encoded (the caller's URL), or as
// given (a redirect's Location).
enum class QueryForm { reencoded, asGiven };

// Parses an absolute http(s) URL.
Result<TargetUrl> parseTargetUrl(std::string_view text, QueryForm form);

// The URL a redirect's Location leads to from `from`: an absolute URL as it is, a relative one
// resolved against from (a path, "//host/...", "?query"), as a browser does. The text of an
// error is that of parseTargetUrl for the resolved URL.
Result<TargetUrl> resolveLocation(const TargetUrl& from, std::string_view location);

}  // namespace qimo
