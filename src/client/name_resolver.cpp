#include "client/name_resolver.hpp"

#include <memory>

#include "client/name_lookup_pool.hpp"
#include "client/system_name_lookup.hpp"

namespace qimo {
namespace {

// getaddrinfo blocks its thread for as long as a name server takes; four threads keep a slow name
// from holding up every other lookup, and the service looks up few distinct hosts.
constexpr std::size_t resolverThreads = 4;
// What one getaddrinfo holds open at once in glibc's files and dns backends: the hosts file or a
// socket to a name server, and beside it at most one more (the TCP retry of a truncated answer,
// or nscd's socket).
constexpr std::size_t resolverDescriptorsPerLookup = 2;

NameLookupPool& resolverSystemPool() {
    // Never destroyed: its threads may still be inside getaddrinfo when the process exits.
    static const auto* const pool =
        new std::shared_ptr<NameLookupPool>(makeNameLookupPool(resolverThreads, systemNameLookup));
    return **pool;
}

}  // namespace

boost::asio::awaitable<LookupResult> lookUpHost(std::string host, std::uint16_t port,
                                                std::chrono::steady_clock::time_point deadline) {
    return lookUpHostIn(resolverSystemPool(), std::move(host), port, deadline);
}

std::size_t resolverDescriptorShare() { return resolverThreads * resolverDescriptorsPerLookup; }

}  // namespace qimo
