/*
 * Asks getaddrinfo for the stream addresses of a host and port, and returns either the IPv4 and
 * IPv6 endpoints in the order the system gave them, or a failure. A nonzero result goes through
 * lookupFailureOfGaiError, which tells a name without addresses from a lookup that broke; only the
 * latter gets a cause text, in lower case. No state is kept between calls.
 */
#include "client/system_name_lookup.hpp"

#include <cctype>
#include <cstring>
#include <memory>
#include <system_error>

#include <netdb.h>
#include <sys/socket.h>

namespace qimo {
namespace {

std::string systemLookupLowerCase(const char* text) {
    std::string lowered(text);
    // tolower is undefined for negative values, which a plain char may hold.
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lowered;
}

}  // namespace

LookupFailure lookupFailureOfGaiError(int gaiError, int systemError) {
    switch (gaiError) {
        // The name exists nowhere, or has no address of a family asked for.
        case EAI_NONAME:
        case EAI_NODATA:
        case EAI_ADDRFAMILY:
            return {.kind = LookupFailure::Kind::noSuchHost, .cause = {}};
        case EAI_SYSTEM:
            return {.kind = LookupFailure::Kind::failed,
                    .cause =
                        systemLookupLowerCase(std::system_category().message(systemError).c_str())};
        default:
            return {.kind = LookupFailure::Kind::failed,
                    .cause = systemLookupLowerCase(::gai_strerror(gaiError))};
    }
}

LookupResult systemNameLookup(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    const std::string service = std::to_string(port);
    addrinfo* found = nullptr;
    // Cleared so that an older error can't be reported as the cause for EAI_SYSTEM.
    errno = 0;
    const int error = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (error != 0) return {.endpoints = {}, .failure = lookupFailureOfGaiError(error, errno)};
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);

    LookupResult result;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
        boost::asio::ip::tcp::endpoint endpoint;
        // The family check above bounds the copy to an IPv4 or IPv6 socket address, which the
        // endpoint has room for. The port comes along with it.
        std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
        result.endpoints.push_back(endpoint);
    }
    // A successful lookup that leaves no usable address counts as an unknown host.
    if (result.endpoints.empty()) result.failure.kind = LookupFailure::Kind::noSuchHost;
    return result;
}

}  // namespace qimo
