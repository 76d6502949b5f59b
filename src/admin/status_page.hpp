#pragma once

// The admin status page: what an operator reads at a glance (version, up since, readiness, requests
// in flight, connections of the cap, the 5xx share of the last minutes), the charts of the last
// hour (drawn by the page's script from the history), requests by endpoint and code, the proxy
// health registry and the recent failures, as one HTML page and as JSON. Pure functions of the
// data; the admin routes gather it. Without JavaScript the page is its tables, reloaded.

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

// A failed request of the public port as the page lists it.
struct StatusFailure {
    std::chrono::system_clock::time_point time{};
    std::string endpoint;
    int status = 0;  // 0: cancelled, its client left
    std::string requestId;
    std::string error;  // the answer's error text, masked as the log masks it
};

// An upstream peer's most recent failed exchange.
struct StatusPeerFailure {
    std::string peer;
    std::chrono::system_clock::time_point time{};
    std::string text;
};

struct StatusData {
    std::string version;
    std::chrono::seconds uptime{0};
    std::chrono::system_clock::time_point startTime{};
    bool ready = true;
    std::string notReadyReason;                // why not, when not ready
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
    // Whether the page has a history to chart, and the 5xx share of the last five minutes from it
    // (none when nothing was answered then).
    bool history = false;
    std::optional<double> serverErrorShare;
    std::vector<StatusFailure> failures;  // most recent first
    std::vector<StatusPeerFailure> peerFailures;
};

// The window of the 5xx share shown at the top.
inline constexpr std::chrono::seconds kServerErrorShareWindow{300};

// Seconds between the page's refreshes (its script's, or a reload without JavaScript).
inline constexpr int kStatusRefreshSeconds = 5;

// The HTML page: its style and scripts come from the admin port's own /status/ assets, every
// text is escaped, records most recently checked first.
std::string renderStatusHtml(const StatusData& data);

// The same data as one JSON object.
std::string renderStatusJson(const StatusData& data);

// "3d 4h 5m 6s", larger units only when not zero ("0s" for zero).
std::string formatUptime(std::chrono::seconds uptime);

// "2026-01-02 03:04:05Z"
std::string formatUtcTime(std::chrono::system_clock::time_point time);

// The colour class of a 5xx share: "good" below 1 %, "warn" below 5 %, else "bad".
std::string_view serverErrorShareClass(double share);

// Text safe between tags and inside quoted attributes.
std::string escapeHtml(std::string_view text);

}  // namespace qimo
