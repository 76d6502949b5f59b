// Proxy addresses: a client's `proxy` parameter and the gateway addresses we build.

#include <cstddef>
#include <string>
#include <string_view>

#include "client/proxy_address.hpp"
#include "harness.hpp"

namespace qimo::fuzz {

namespace {

// text with the letters and digits of [from, to) changed, each to one that the parser treats
// alike: hex digits stay hex digits (a percent escape stays valid or not), other letters stay
// letters, and every other byte (separators, "%", blanks, controls) stays as it is.
std::string maskLettersAndDigits(std::string_view text, std::size_t from, std::size_t to) {
    std::string masked(text);
    for (std::size_t i = from; i < to; ++i) {
        const char c = masked[i];
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
            masked[i] = c == 'b' ? 'c' : 'b';
        } else if ((c >= 'g' && c <= 'z') || (c >= 'G' && c <= 'Z')) {
            masked[i] = c == 'z' ? 'y' : 'z';
        }
    }
    return masked;
}

}  // namespace

void fuzzOne(std::string_view input) {
    const Result<ProxyAddress> address = parseProxyAddress(input);
    if (!address) {
        // A refused address never repeats its credentials, however it was refused. The same text
        // with the user-info's letters and digits changed tells where a match comes from: one
        // still found then came from the message's own words or the rest of the text (user-info
        // "u" is in "must"; "tp:tp://***@" is what "tp:tp://tp:tp://***@@" redacts to).
        const std::size_t start = input.find("://");
        const std::size_t at = input.rfind('@');
        if (start != std::string_view::npos && at != std::string_view::npos && at > start + 3) {
            const std::string_view userInfo = input.substr(start + 3, at - start - 3);
            const std::string& message = address.error().text();
            if (message.find(userInfo) != std::string::npos) {
                const std::string masked = maskLettersAndDigits(input, start + 3, at);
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

    // The address without its credentials reads back as the same place.
    const Result<ProxyAddress> again = parseProxyAddress(address->urlWithoutCredentials());
    fuzzCheck(again.has_value(), "the address without credentials does not parse");
    fuzzCheck(again->scheme == address->scheme && again->host == address->host &&
                  again->port == address->port && !again->hasCredentials,
              "the address without credentials names another place");
    fuzzCheck(again->hostPort() == address->hostPort(), "host:port changed");
}

}  // namespace qimo::fuzz
