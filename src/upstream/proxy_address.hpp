#pragma once

// The proxy address text ("http://[user:pass@]host[:port]") read into its parts. We parse it
// ourselves because libcurl would take "127.0.0.1:8080" as an http proxy and guess port 1080.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace qimo {

struct ProxyAddress {
    std::string scheme;  // "http" or "https", lower case
    std::string host;    // as written; an IPv6 literal keeps its brackets
    std::uint16_t port = 0;
    bool hasCredentials = false;  // a user part was present (the password may be empty)
    std::string user;             // percent-decoded
    std::string password;         // percent-decoded

    // "host:port", the only way a proxy is named in texts (never with its credentials).
    std::string hostPort() const;
    // "scheme://host:port", the address handed to libcurl (credentials go separately).
    std::string urlWithoutCredentials() const;
};

// Fails on a text without an http or https scheme, without a host, with a bad port or with a
// malformed percent escape. The error text never repeats the credentials part.
Result<ProxyAddress> parseProxyAddress(std::string_view text);

}  // namespace qimo
