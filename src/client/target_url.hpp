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
    std::string host;
    int port = 0;  // explicit or the scheme's default

    bool isHttps() const { return scheme == "https"; }
    // Same scheme, host and port: the caller's Cookie header may follow a redirect only there.
    bool sameOrigin(const TargetUrl& other) const;
};

// Parses an absolute http(s) URL. With reencodeQueryString the query is sent sorted and
// form-encoded (the caller's URL); a redirect's Location is requested as given.
Result<TargetUrl> parseTargetUrl(std::string_view text, bool reencodeQueryString);

}  // namespace qimo
