#include "proxy/health_registry.hpp"

#include <algorithm>
#include <mutex>

namespace qimo {

std::string getProxyHost(std::string_view proxyURL) {
    std::string_view rest = proxyURL;
    constexpr std::string_view prefix = "http://";
    if (rest.starts_with(prefix)) {
        rest.remove_prefix(prefix.size());
    }
    if (const auto at = rest.find('@'); at != std::string_view::npos) {
        rest.remove_prefix(at + 1);
    }
    if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
        rest = rest.substr(0, colon);
    }
    return std::string(rest);
}

void ProxyHealthRegistry::updateProxyHealth(std::string_view proxyURL, bool success,
                                            std::chrono::nanoseconds responseTime,
                                            HealthClock::time_point now) {
    std::string key = getProxyHost(proxyURL);
    std::unique_lock lock(proxyHealthMutex);
    ProxyHealth& health = proxyHealthMaps[std::move(key)];
    health.LastCheck = now;
    if (success) {
        ++health.SuccessCount;
        health.FailCount = 0;
        health.ResponseTime = responseTime;
        health.IsHealthy = true;
    } else {
        ++health.FailCount;
        health.SuccessCount = 0;
        // One or two failures leave the verdict alone: a single lost probe doesn't condemn a host.
        if (health.FailCount >= kFailuresToUnhealthy) {
            health.IsHealthy = false;
        }
    }
}

std::vector<std::string> ProxyHealthRegistry::filterHealthyProxies(
    const std::vector<std::string>& proxies, HealthClock::time_point now) const {
    std::vector<std::string> healthy;
    std::shared_lock lock(proxyHealthMutex);
    for (const std::string& proxy : proxies) {
        const auto found = proxyHealthMaps.find(proxy);
        if (found == proxyHealthMaps.end()) {
            continue;
        }
        const ProxyHealth& health = found->second;
        if (health.IsHealthy && now - health.LastCheck < kHealthyFreshness) {
            healthy.push_back(proxy);
        }
    }
    return healthy;
}

std::optional<ProxyHealth> ProxyHealthRegistry::proxyHealthOf(std::string_view host) const {
    std::shared_lock lock(proxyHealthMutex);
    const auto found = proxyHealthMaps.find(std::string(host));
    if (found == proxyHealthMaps.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::vector<HostHealth> ProxyHealthRegistry::snapshot() const {
    std::vector<HostHealth> records;
    {
        std::shared_lock lock(proxyHealthMutex);
        records.reserve(proxyHealthMaps.size());
        for (const auto& [host, health] : proxyHealthMaps) {
            records.push_back(HostHealth{host, health});
        }
    }
    // Sorted outside the lock: a status page must not hold up the probes' updates.
    std::sort(records.begin(), records.end(),
              [](const HostHealth& a, const HostHealth& b) { return a.host < b.host; });
    return records;
}

}  // namespace qimo
