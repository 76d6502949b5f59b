#pragma once

// The admin status page: what an operator reads at a glance (version, uptime, requests by endpoint
// and code, requests in flight, the proxy health registry), as one HTML page and as JSON. Pure
// functions of the data; the admin routes gather it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proxy/health_registry.hpp"

namespace qimo {

// One registry record as the page shows it: the bare host it is kept under and its health.
using StatusProxyRecord = HostHealth;

// Finished requests of one endpoint, by its label, with one status code.
struct StatusRequestCount {
    std::string endpoint;
    int code = 0;
    std::uint64_t count = 0;
};

struct StatusData {
    std::string version;
    std::chrono::seconds uptime{0};
    std::vector<StatusRequestCount> requests;  // by endpoint then code
    std::int64_t requestsInFlight = 0;
    std::vector<StatusProxyRecord> proxies;
    HealthClock::time_point now{};  // ages of the records are measured from here
    // The public port's connections; absent where the page has no front to show.
    struct Front {
        std::uint64_t connections = 0;
        std::uint64_t maxConnections = 0;
        bool acceptPaused = false;
    };
    std::optional<Front> front;
    // The opt-in ISBN cache; absent when it is off.
    struct IsbnCache {
        std::uint64_t entries = 0;
        std::uint64_t hits = 0;
        std::uint64_t misses = 0;
        std::uint64_t coalesced = 0;
        std::uint64_t bytes = 0;  // counted for the answers kept
    };
    std::optional<IsbnCache> isbnCache;
};

// Seconds the page waits before it loads itself again.
inline constexpr int kStatusRefreshSeconds = 5;

// The HTML page: inline CSS, no external assets, every text escaped, records most recently
// checked first.
std::string renderStatusHtml(const StatusData& data);

// The same data as one JSON object.
std::string renderStatusJson(const StatusData& data);

// "3d 4h 5m 6s", larger units only when not zero ("0s" for zero).
std::string formatUptime(std::chrono::seconds uptime);

// Text safe between tags and inside quoted attributes.
std::string escapeHtml(std::string_view text);

}  // namespace qimo
