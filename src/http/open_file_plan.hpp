#pragma once

// How the process's open-file limit is shared: a fixed part for the process itself, the rest one
// budget that client connections and upstream sockets draw on alike (base/descriptor_budget.hpp).
// The connection cap takes at most half of that budget by default, so that however clients
// behave the upstream work of the requests they bring always has descriptors to draw on: an
// exchange that finds none free waits for one, it never meets "too many open files".

#include <cstddef>
#include <cstdint>

#include "base/error.hpp"

namespace qimo {

// Standard streams, each I/O thread's reactor and wake-up descriptors, the listeners, the admin
// port's connections and the log writer. The resolver's share comes off the budget apart.
inline constexpr std::size_t kProcessDescriptors = 128;

struct OpenFilePlan {
    std::uint64_t openFileLimit = 0;
    std::uint64_t descriptors = 0;  // the budget connections and upstream sockets share
    std::size_t maxConnections = 0;
};

// Raises the soft open-file limit to the hard one (many idle keep-alive connections are normal
// here) and returns the limit then in force.
std::uint64_t raiseOpenFileLimit();

// The whole split, in one place. The cap: `requested` when set (QIMO_MAX_CONNECTIONS), which must
// leave upstream work at least as many descriptors as the connections take; otherwise half of
// what the process leaves. resolverShare (the name resolver's sockets, which it counts itself) is
// then set aside from the budget, never more than half of it.
Result<OpenFilePlan> planOpenFiles(std::uint64_t openFileLimit, std::size_t requested,
                                   std::uint64_t resolverShare);

}  // namespace qimo
