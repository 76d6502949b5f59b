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

// Finished requests of one endpoint with one status code.
struct RequestCount {
    Endpoint endpoint = Endpoint::other;
    int code = 0;
    std::uint64_t count = 0;
};

class Metrics {
public:
    explicit Metrics(std::string version,
                     std::chrono::system_clock::time_point startTime = std::chrono::system_clock::now());
    ~Metrics();
    Metrics(const Metrics&) = delete;
    Metrics& operator=(const Metrics&) = delete;

    // In flight has no endpoint label: one gauge says how busy the process is.
    void requestStarted();
    void requestFinished(Endpoint endpoint, int code, std::chrono::nanoseconds duration);
    void exchangeFinished(Peer peer, bool ok);
    void probeFinished(ProbeKind kind, bool ok);

    // The text exposition format (version 0.0.4) of every metric, with the health records gauge
    // set from health.
    std::string exposition(const HealthCounts& health) const;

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
