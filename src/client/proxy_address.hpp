#pragma once

// The proxy address text ("http://[user:pass@]host[:port]") read into its parts. A text without
// a scheme ("127.0.0.1:8080") is refused rather than guessed at; a missing port is 80 for http
// and 443 for https.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace qimo {

struct ProxyAddress {
    std::string scheme;  // "http" or "https", lower case
    std::string host;    // as written; an IPv6 literal without its brackets
    std::uint16_t port = 0;
    bool hasCredentials = false;  // a user part was present (the password may be empty)
    std::string user;             // percent-decoded
    std::string password;         // percent-decoded

    // "host:port" ("[::1]:3128"), the only way a proxy is named in texts (never with its
    // credentials).
    std::string hostPort() const;
    // "scheme://host:port": the address without its credentials.
    std::string urlWithoutCredentials() const;
};

// Where the user-info of a proxy text sits, found without checking anything else: the authority
// starts after "://" (or at the start when there is none) and runs to the first "/", "?" or "#";
// its user-info is what precedes the authority's last "@". Offsets into the text.
struct ProxyTextSplit {
    std::size_t authorityStart = 0;
    std::size_t authorityEnd = 0;
    std::size_t at = std::string_view::npos;  // the "@" closing the user-info; npos when none
};
ProxyTextSplit splitProxyText(std::string_view text);

// How a proxy text shows where a line or an error text names it: its credentials are hidden
// through hideCredentials, in one of these forms. The user-info ends at the text's
// last "@", wherever it stands: a password holding an unescaped "/" must not show.
enum class CredentialForm {
    // The address as parsed, "scheme://[user[:xxxxx]@]host:port", any password as "xxxxx"
    // whatever characters it holds; a text that does not parse comes back redacted. For the
    // lines that name the proxy a request uses.
    masked,
    // The text as written with "***" in place of everything between "://" (or the start) and
    // the last "@". For error texts.
    redacted,
    // What follows the last "@": the proxy named without any user-info. For the lines about
    // the proxies a list offers.
    dropped,
};
std::string hideCredentials(std::string_view text, CredentialForm form);

// Fails on a text without an http or https scheme, without a host, with a bad port or with a
// malformed percent escape. The error text never repeats the credentials part.
Result<ProxyAddress> parseProxyAddress(std::string_view text);

}  // namespace qimo
