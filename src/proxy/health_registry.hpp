#pragma once

// Per-host memory of proxy probes: consecutive successes and failures, when the host was last
// recorded and how fast it answered. The proxy-list path asks it which proxies it may use
// without probing them again. Records live as long as the registry; nothing removes them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qimo {

// Freshness is judged on the monotonic clock so a wall-clock step can't revive or expire records.
using HealthClock = std::chrono::steady_clock;

struct ProxyHealth {
    std::int64_t SuccessCount = 0;  // consecutive successful records
    std::int64_t FailCount = 0;     // consecutive failed records
    HealthClock::time_point LastCheck{};
    std::chrono::nanoseconds ResponseTime{0};  // of the last successful record
    bool IsHealthy = false;
};

// How long a healthy record may be relied on without a new probe.
inline constexpr std::chrono::seconds kHealthyFreshness{300};

// After this many failures in a row a host is no longer healthy.
inline constexpr std::int64_t kFailuresToUnhealthy = 3;

// The host a proxy address is recorded under: without "http://", user-info and port.
// "http://u:p@10.0.0.1:8080" and "10.0.0.1:3128" both give "10.0.0.1".
std::string getProxyHost(std::string_view proxyURL);

struct HostHealth {
    std::string host;
    ProxyHealth health;
};

class ProxyHealthRegistry {
  public:
    ProxyHealthRegistry() = default;
    ProxyHealthRegistry(const ProxyHealthRegistry&) = delete;
    ProxyHealthRegistry& operator=(const ProxyHealthRegistry&) = delete;

    void updateProxyHealth(std::string_view proxyURL, bool success,
                           std::chrono::nanoseconds responseTime,
                           HealthClock::time_point now = HealthClock::now());

    // The entries, in order, that are recorded healthy and were recorded less than 300 s before
    // now. An entry is looked up as it stands, so only bare host names can match.
    std::vector<std::string> filterHealthyProxies(
        const std::vector<std::string>& proxies,
        HealthClock::time_point now = HealthClock::now()) const;

    // A copy of the record kept for host, if any.
    std::optional<ProxyHealth> proxyHealthOf(std::string_view host) const;

    // A copy of every record, ordered by host, taken under one read lock.
    std::vector<HostHealth> snapshot() const;

  private:
    std::unordered_map<std::string, ProxyHealth> proxyHealthMaps;
    mutable std::shared_mutex proxyHealthMutex;
};

}  // namespace qimo
