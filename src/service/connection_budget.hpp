#pragma once

// How many client connections the public port may keep open, from the process's open-file limit.
// Every connection costs its own descriptor, and the request it carries needs a few more for its
// upstream exchanges (a socket each, and while a name is resolved, the resolver's pair and our
// copy of one end). Those are kept in reserve, with a fixed part for the process itself, so that
// however clients behave the limit is never reached: accept() never fails for want of a
// descriptor, and neither does an accepted request's exchange.

#include <cstddef>
#include <cstdint>

#include "base/error.hpp"

namespace qimo {

// Standard streams, each I/O thread's reactor and wake-up descriptors, the curl multi handles'
// wake-up pairs, the listeners, the admin port's connections and the log writer.
inline constexpr std::size_t kProcessDescriptors = 128;
// Kept for each connection's upstream work by the derived cap: a goods-template exchange through a
// named proxy needs up to four (its socket, a second one while both address families are tried,
// and the resolver's two), a TAIL_PROXY selection five probes at once by address.
inline constexpr std::size_t kUpstreamDescriptorsPerConnection = 7;

struct ConnectionBudget {
    std::uint64_t openFileLimit = 0;
    std::size_t maxConnections = 0;
    std::uint64_t upstreamReserve = 0;  // what the limit leaves for upstream exchanges at the cap
};

// Raises the soft open-file limit to the hard one (many idle keep-alive connections are normal
// here) and returns the limit then in force.
std::uint64_t raiseOpenFileLimit();

// The cap: `requested` when set (QIMO_MAX_CONNECTIONS), which must leave at least one upstream
// descriptor per connection; otherwise one connection per kUpstreamDescriptorsPerConnection + 1
// descriptors after the process's own.
Result<ConnectionBudget> planConnections(std::uint64_t openFileLimit, std::size_t requested);

}  // namespace qimo
