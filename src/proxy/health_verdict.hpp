#pragma once

// What an operator reads from a health record: healthy, unhealthy, or healthy but checked too long
// ago for the selection to rely on it (stale).

#include <cstdint>
#include <string_view>

#include "proxy/health_registry.hpp"

namespace qimo {

enum class HealthVerdict { healthy, unhealthy, stale };

HealthVerdict verdictOf(const ProxyHealth& health, HealthClock::time_point now);

std::string_view verdictLabel(HealthVerdict verdict);  // "healthy", "unhealthy", "stale"

// The health records by verdict.
struct HealthCounts {
    std::uint64_t healthy = 0;
    std::uint64_t unhealthy = 0;
    std::uint64_t stale = 0;  // healthy, but checked too long ago to be relied on
};

// Records by verdict, for the health gauge: any range of {host, health} records.
template <typename Records>
HealthCounts countVerdicts(const Records& records, HealthClock::time_point now) {
    HealthCounts counts;
    for (const auto& record : records) {
        switch (verdictOf(record.health, now)) {
            case HealthVerdict::healthy:
                ++counts.healthy;
                break;
            case HealthVerdict::unhealthy:
                ++counts.unhealthy;
                break;
            case HealthVerdict::stale:
                ++counts.stale;
                break;
        }
    }
    return counts;
}

}  // namespace qimo
