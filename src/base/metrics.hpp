#pragma once

// The process's counters and their exposition text. One method per event; every label value comes
// from a fixed set below, never from a request, so nothing a client sends can reach a scrape or
// grow the number of series. The metrics library stays inside metrics.cpp.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qimo {

enum class Endpoint { goodsTemplate, outGetImageByIsbn, other };
enum class Peer { seller, search, shop, proxyList };
enum class ProbeKind { gateway, listed };

std::string_view endpointLabel(Endpoint endpoint);  // "goodsTemplate", "outGetImageByIsbn", "other"
std::string_view peerLabel(Peer peer);              // "seller", "search", "shop", "proxy_list"
std::string_view probeKindLabel(ProbeKind kind);    // "gateway", "listed"

// The proxy health records by verdict, counted when a scrape asks.
struct HealthCounts {
    std::uint64_t healthy = 0;
    std::uint64_t unhealthy = 0;
    std::uint64_t stale = 0;  // healthy, but checked too long ago to be relied on
};

// What the public port's front has done with its connections, read when a scrape asks.
struct FrontCounts {
    std::uint64_t connections = 0;  // open now
    std::uint64_t headerTimeouts = 0;
    std::uint64_t idleTimeouts = 0;
    std::uint64_t writeTimeouts = 0;
    std::uint64_t shed = 0;            // closed at the connection cap to make room
    std::uint64_t maxConnections = 0;  // the cap
    bool acceptPaused = false;         // at the cap with nothing to make room: new clients wait
};

// Finished requests of one endpoint with one status code.
struct RequestCount {
    Endpoint endpoint = Endpoint::other;
    int code = 0;
    std::uint64_t count = 0;
};

// What the opt-in ISBN cache holds, read when a scrape asks.
struct IsbnCacheSize {
    std::uint64_t entries = 0;
    std::uint64_t bytes = 0;  // as the cache counts them
};

class Metrics {
  public:
    explicit Metrics(std::string version, std::chrono::system_clock::time_point startTime =
                                              std::chrono::system_clock::now());
    ~Metrics();
    Metrics(const Metrics&) = delete;
    Metrics& operator=(const Metrics&) = delete;

    // In flight has no endpoint label: one gauge says how busy the process is.
    void requestStarted();
    void requestFinished(Endpoint endpoint, int code, std::chrono::nanoseconds duration);
    // The client left before its answer, and the request's work was cancelled.
    void requestCancelled(Endpoint endpoint);
    void exchangeFinished(Peer peer, bool ok);
    // The opt-in ISBN cache: a kept answer given, none kept, a lookup under way shared.
    void isbnCacheHit();
    void isbnCacheMiss();
    void isbnLookupCoalesced();
    void probeFinished(ProbeKind kind, bool ok);
    // How long the drain after SIGTERM/SIGINT has run, set before a scrape; 0 while serving.
    void setDrainSeconds(double seconds);

    // The text exposition format (version 0.0.4) of every metric, with the health records gauge
    // set from health and the connection figures from front (the dropped log lines are read from
    // the log itself).
    std::string exposition(const HealthCounts& health, const FrontCounts& front = {},
                           const IsbnCacheSize& isbnCache = {}) const;

    struct IsbnCacheCounts {
        std::uint64_t hits = 0;
        std::uint64_t misses = 0;
        std::uint64_t coalesced = 0;
    };
    IsbnCacheCounts isbnCacheCounts() const;

    // For the status page: finished requests by endpoint then code, and requests in flight.
    std::vector<RequestCount> requestCounts() const;
    std::int64_t requestsInFlight() const;

    const std::string& version() const;
    std::chrono::system_clock::time_point startTime() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace qimo
