// Proxy addresses: a client's `proxy` parameter and the gateway addresses we build.

#include <algorithm>
#include <cstddef>
#include <string>

#include "harness.hpp"
#include "upstream/proxy_address.hpp"

namespace qimo::fuzz {

void fuzzOne(std::string_view input) {
    const Result<ProxyAddress> address = parseProxyAddress(input);
    if (!address) {
        // A refused address never repeats its credentials, however it was refused. The same text
        // with the user-info's bytes masked tells where a match comes from: one still found then
        // came from the message's own words or the rest of the text (user-info "se proxy add" is
        // in "parse proxy address"; "tp:tp://***@" is what "tp:tp://tp:tp://***@@" redacts to).
        const std::size_t start = input.find("://");
        const std::size_t at = input.rfind('@');
        if (start != std::string_view::npos && at != std::string_view::npos && at > start + 3) {
            const std::string_view userInfo = input.substr(start + 3, at - start - 3);
            const std::string& message = address.error().text();
            if (message.find(userInfo) != std::string::npos) {
                std::string masked(input);
                std::fill(masked.begin() + static_cast<std::ptrdiff_t>(start + 3),
                          masked.begin() + static_cast<std::ptrdiff_t>(at), '\x7f');
                const Result<ProxyAddress> other = parseProxyAddress(masked);
                fuzzCheck(!other && other.error().text().find(userInfo) != std::string::npos,
                          "the error text repeats the credentials");
            }
        }
        return;
    }
    fuzzCheck(address->scheme == "http" || address->scheme == "https", "an unknown scheme");
    fuzzCheck(!address->host.empty(), "an empty host");
    fuzzCheck(address->hasCredentials || (address->user.empty() && address->password.empty()),
              "credentials without a user part");

    // The address handed to libcurl reads back as the same place.
    const Result<ProxyAddress> again = parseProxyAddress(address->urlWithoutCredentials());
    fuzzCheck(again.has_value(), "the address without credentials does not parse");
    fuzzCheck(again->scheme == address->scheme && again->host == address->host &&
                  again->port == address->port && !again->hasCredentials,
              "the address without credentials names another place");
    fuzzCheck(again->hostPort() == address->hostPort(), "host:port changed");
}

}  // namespace qimo::fuzz
