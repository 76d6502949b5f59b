#include "proxy/health_verdict.hpp"

namespace qimo {

HealthVerdict verdictOf(const ProxyHealth& health, HealthClock::time_point now) {
    if (!health.IsHealthy) return HealthVerdict::unhealthy;
    // The same bound as filterHealthyProxies: from 300 s on the selection probes again.
    return now - health.LastCheck < kHealthyFreshness ? HealthVerdict::healthy
                                                      : HealthVerdict::stale;
}

std::string_view verdictLabel(HealthVerdict verdict) {
    switch (verdict) {
        case HealthVerdict::healthy:
            return "healthy";
        case HealthVerdict::unhealthy:
            return "unhealthy";
        case HealthVerdict::stale:
            break;
    }
    return "stale";
}

}  // namespace qimo
