#include "http/open_file_plan.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace qimo {

std::uint64_t raiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? std::uint64_t{1} << 20
                                           : static_cast<std::uint64_t>(limit.rlim_cur);
}

Result<OpenFilePlan> planOpenFiles(std::uint64_t openFileLimit, std::size_t requested,
                                   std::uint64_t resolverShare) {
    const std::uint64_t usable =
        openFileLimit > kProcessDescriptors ? openFileLimit - kProcessDescriptors : 0;
    OpenFilePlan plan;
    plan.openFileLimit = openFileLimit;
    // The resolver's sockets are counted by the resolver itself, never against the budget.
    plan.descriptors = usable - std::min(resolverShare, usable / 2);
    if (requested > 0) {
        if (2 * std::uint64_t{requested} > usable) {
            return fail(
                "QIMO_MAX_CONNECTIONS: {} connections need at least {} open files (one each, one more "
                "for its upstream exchange, and {} for the process), the open-file limit is {}",
                requested, 2 * std::uint64_t{requested} + kProcessDescriptors, kProcessDescriptors,
                openFileLimit);
        }
        plan.maxConnections = requested;
        return plan;
    }
    // Upstream work draws on what connections leave; a goods-template exchange needs one
    // descriptor, a proxy selection a few at once, and the busiest of them wait their turn.
    const std::uint64_t derived = usable / 2;
    if (derived == 0) {
        return fail("the open-file limit {} is too low to serve: at least {} are needed",
                    openFileLimit, kProcessDescriptors + 2);
    }
    plan.maxConnections = static_cast<std::size_t>(derived);
    return plan;
}

}  // namespace qimo
