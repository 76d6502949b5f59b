#pragma once

// What the public port's requests are counted under: their endpoint, status code and duration,
// those in flight, and those cancelled because their client left (qimo_http_requests_total,
// qimo_http_request_duration_seconds, qimo_http_requests_in_flight,
// qimo_http_requests_cancelled_total).

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "base/metrics.hpp"

namespace qimo {

enum class Endpoint { goodsTemplate, outGetImageByIsbn, other };

std::string_view endpointLabel(Endpoint endpoint);  // "goodsTemplate", "outGetImageByIsbn", "other"

// Finished requests of one endpoint with one status code.
struct RequestCount {
    Endpoint endpoint = Endpoint::other;
    int code = 0;
    std::uint64_t count = 0;
};

class ApiMetrics {
  public:
    // Declares the four families in registry.
    explicit ApiMetrics(MetricsRegistry& registry);
    ApiMetrics(const ApiMetrics&) = delete;
    ApiMetrics& operator=(const ApiMetrics&) = delete;

    // Safe from any thread. In flight has no endpoint label: one gauge says how busy the process
    // is.
    void requestStarted();
    void requestFinished(Endpoint endpoint, int code, std::chrono::nanoseconds duration);
    // The client left before its answer, and the request's work was cancelled.
    void requestCancelled(Endpoint endpoint);

    // For the status page: finished requests by endpoint then code, and requests in flight.
    std::vector<RequestCount> requestCounts() const;
    std::int64_t requestsInFlight() const;

  private:
    static constexpr std::size_t kEndpointCount = 3;

    CounterFamily requests_;
    std::array<Histogram, kEndpointCount> durations_;
    Gauge inFlight_;
    std::array<Counter, kEndpointCount> cancelled_;

    // Status codes appear as they are answered; each (endpoint, code) series is made once and
    // counted here too, so the status page need not parse the exposition.
    struct CodeSeries {
        Counter counter;
        std::uint64_t count = 0;
    };
    mutable std::mutex requestsMutex_;
    std::map<std::pair<Endpoint, int>, CodeSeries> byCode_;
};

}  // namespace qimo
