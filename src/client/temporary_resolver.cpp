// TEMPORARY: a blocking lookup until the resolver of our own arrives; removed then.

#include <netdb.h>

#include <cstring>

#include <boost/asio/ip/address.hpp>

#include "client/name_resolver.hpp"

namespace qimo {

boost::asio::awaitable<LookupResult> lookUpHost(std::string host, std::uint16_t port,
                                                std::chrono::steady_clock::time_point) {
    LookupResult result;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (status != 0) {
        result.failure.kind = (status == EAI_NONAME || status == EAI_NODATA)
                                  ? LookupFailure::Kind::noSuchHost
                                  : LookupFailure::Kind::failed;
        result.failure.cause = gai_strerror(status);
        co_return result;
    }
    for (addrinfo* at = found; at != nullptr; at = at->ai_next) {
        boost::asio::ip::tcp::endpoint endpoint;
        if (at->ai_family == AF_INET || at->ai_family == AF_INET6) {
            std::memcpy(endpoint.data(), at->ai_addr, at->ai_addrlen);
            endpoint.port(port);
            result.endpoints.push_back(endpoint);
        }
    }
    ::freeaddrinfo(found);
    co_return result;
}

std::size_t resolverDescriptorShare() { return 8; }

}  // namespace qimo
