// Proxy addresses: a client's `proxy` parameter and the gateway addresses we build.

#include "harness.hpp"
#include "upstream/proxy_address.hpp"

namespace qimo::fuzz {

void fuzzOne(std::string_view input) {
    const Result<ProxyAddress> address = parseProxyAddress(input);
    if (!address) {
        // A refused address never repeats its credentials, however it was refused. Only a
        // user-info part that is long and appears once can be told apart from the rest of the
        // text, and only the quoted text in the message comes from the input: the user-info
        // "se proxy add" is found in "parse proxy address" itself.
        const std::size_t start = input.find("://");
        const std::size_t at = input.rfind('@');
        if (start != std::string_view::npos && at != std::string_view::npos && at > start + 3) {
            const std::string_view userInfo = input.substr(start + 3, at - start - 3);
            if (userInfo.size() >= 12 && input.find(userInfo) == start + 3 &&
                input.rfind(userInfo) == start + 3) {
                const std::string& message = address.error().text();
                constexpr std::string_view kOpening = "parse proxy address \"";
                const std::size_t closing = message.rfind("\": ");
                fuzzCheck(message.starts_with(kOpening) && closing != std::string::npos &&
                              closing >= kOpening.size(),
                          "a refusal not in the form parse proxy address \"...\": why");
                const std::string_view quoted =
                    std::string_view(message).substr(kOpening.size(), closing - kOpening.size());
                fuzzCheck(quoted.find(userInfo) == std::string_view::npos,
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
