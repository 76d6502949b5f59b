/*
 * Counts the public port's requests as they start, finish or are cancelled, and hands the totals
 * to the status page. requestStarted raises the in-flight gauge, and each start must be followed
 * by one requestFinished or requestCancelled, or the gauge drifts. Duration and cancel series
 * exist for every endpoint from construction, while a status code gets its series when it is first
 * answered; a mutex guards that growing map.
 */
#include "api/api_metrics.hpp"

#include <string>

namespace qimo {

namespace {

// Seconds; an exchange may take up to its 30 s limit, and a proxy-list request several probes.
const std::vector<double> kRequestDurationBuckets{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                  1,     2.5,  5,     10,   30,  60};

MetricLabels endpointLabels(Endpoint endpoint) {
    return {{"endpoint", std::string(endpointLabel(endpoint))}};
}

}  // namespace

// The switch has no default, so a compiler that checks enums can warn when an endpoint is added
// without a name. A value outside the enum comes out as "other".
std::string_view endpointLabel(Endpoint endpoint) {
    switch (endpoint) {
        case Endpoint::goodsTemplate:
            return "goodsTemplate";
        case Endpoint::outGetImageByIsbn:
            return "outGetImageByIsbn";
        case Endpoint::other:
            break;
    }
    return "other";
}

ApiMetrics::ApiMetrics(MetricsRegistry& registry)
    : requests_(registry.counterFamily(
          "qimo_http_requests_total",
          "Finished requests to the public port by endpoint and status code.")),
      durations_([&registry] {
          const HistogramFamily family =
              registry.histogramFamily("qimo_http_request_duration_seconds",
                                       "Time from a request's arrival to its answer, by endpoint.");
          // The order must be that of the Endpoint enum, because requestFinished uses the enum's
          // value as the index. The array for cancelled_ below follows the same rule.
          return std::array{
              family.add(endpointLabels(Endpoint::goodsTemplate), kRequestDurationBuckets),
              family.add(endpointLabels(Endpoint::outGetImageByIsbn), kRequestDurationBuckets),
              family.add(endpointLabels(Endpoint::other), kRequestDurationBuckets)};
      }()),
      inFlight_(registry
                    .gaugeFamily("qimo_http_requests_in_flight",
                                 "Requests to the public port received and not yet answered.")
                    .add()),
      cancelled_([&registry] {
          const CounterFamily family = registry.counterFamily(
              "qimo_http_requests_cancelled_total",
              "Requests whose client left before the answer; their work was stopped.");
          return std::array{family.add(endpointLabels(Endpoint::goodsTemplate)),
                            family.add(endpointLabels(Endpoint::outGetImageByIsbn)),
                            family.add(endpointLabels(Endpoint::other))};
      }()) {}

void ApiMetrics::requestStarted() { inFlight_.increment(); }

void ApiMetrics::requestFinished(Endpoint endpoint, int code, std::chrono::nanoseconds duration) {
    inFlight_.decrement();
    durations_[static_cast<std::size_t>(endpoint)].observe(
        std::chrono::duration<double>(duration).count());
    // The lock covers lookup, creation and both increments, so two threads answering a new code at
    // once make one series, and the exported counter and count move together.
    std::lock_guard lock(requestsMutex_);
    auto series = byCode_.find({endpoint, code});
    if (series == byCode_.end()) {
        MetricLabels labels = endpointLabels(endpoint);
        labels.emplace("code", std::to_string(code));
        series =
            byCode_.emplace(std::pair{endpoint, code}, CodeSeries{requests_.add(labels)}).first;
    }
    series->second.counter.increment();
    ++series->second.count;
}

void ApiMetrics::requestCancelled(Endpoint endpoint) {
    inFlight_.decrement();
    cancelled_[static_cast<std::size_t>(endpoint)].increment();
}

// Copies the counts under the lock. The map's pair key sorts them by the enum's order of
// endpoints, then by code.
std::vector<RequestCount> ApiMetrics::requestCounts() const {
    std::lock_guard lock(requestsMutex_);
    std::vector<RequestCount> counts;
    counts.reserve(byCode_.size());
    for (const auto& [key, series] : byCode_) {
        counts.push_back(RequestCount{key.first, key.second, series.count});
    }
    return counts;
}

std::int64_t ApiMetrics::requestsInFlight() const {
    return static_cast<std::int64_t>(inFlight_.value());
}

}  // namespace qimo
