/*
 * Feeds request events to an ApiMetrics on a fresh registry and checks both places where they come
 * out: the text of registry.exposition() and the counts handed to the status page. Durations are
 * passed in as values, so nothing waits or depends on the clock.
 */
#include "api/api_metrics.hpp"

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qimo {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(ApiMetrics, FreshProcessExposesTheFixedSeries) {
    MetricsRegistry registry;
    ApiMetrics metrics(registry);
    const std::string text = registry.exposition();
    for (const char* line : {
             "# TYPE qimo_http_request_duration_seconds histogram",
             "qimo_http_requests_in_flight 0",
             "qimo_http_request_duration_seconds_count{endpoint=\"other\"} 0",
             "qimo_http_requests_cancelled_total{endpoint=\"goodsTemplate\"} 0",
         }) {
        // The newline ends the match right after the value, so an expected 0 can't be met by a
        // longer number such as 0.5.
        EXPECT_THAT(text, HasSubstr(std::string(line) + "\n")) << line;
    }
}

TEST(ApiMetrics, EventsCountUnderTheirLabels) {
    MetricsRegistry registry;
    ApiMetrics metrics(registry);
    // Five starts less three finishes and one cancel leave the 1 in flight expected below.
    for (int i = 0; i < 5; ++i) metrics.requestStarted();
    metrics.requestFinished(Endpoint::goodsTemplate, 200, 30ms);
    metrics.requestFinished(Endpoint::goodsTemplate, 200, 2s);
    metrics.requestFinished(Endpoint::other, 404, 1ms);
    metrics.requestCancelled(Endpoint::outGetImageByIsbn);

    const std::string text = registry.exposition();
    // Buckets are cumulative: the 30 ms request fits under 0.05 s and the 2 s one doesn't, so
    // le="0.05" holds 1 and le="2.5" holds both.
    for (const char* line : {
             "qimo_http_requests_total{code=\"200\",endpoint=\"goodsTemplate\"} 2",
             "qimo_http_requests_total{code=\"404\",endpoint=\"other\"} 1",
             "qimo_http_requests_in_flight 1",
             "qimo_http_request_duration_seconds_count{endpoint=\"goodsTemplate\"} 2",
             "qimo_http_request_duration_seconds_bucket{endpoint=\"goodsTemplate\",le=\"0.05\"} 1",
             "qimo_http_request_duration_seconds_bucket{endpoint=\"goodsTemplate\",le=\"2.5\"} 2",
             "qimo_http_requests_cancelled_total{endpoint=\"outGetImageByIsbn\"} 1",
         }) {
        EXPECT_THAT(text, HasSubstr(std::string(line) + "\n")) << line;
    }
    // No series for a code that never happened.
    EXPECT_THAT(text, Not(HasSubstr("code=\"500\"")));
    EXPECT_THAT(text, HasSubstr("# TYPE qimo_http_requests_total counter\n"));
}

TEST(ApiMetrics, RequestCountsForTheStatusPage) {
    MetricsRegistry registry;
    ApiMetrics metrics(registry);
    metrics.requestStarted();
    metrics.requestStarted();
    // The 500 is recorded first yet comes out second, since the counts are sorted by endpoint and
    // not by arrival. The two 400s share one entry.
    metrics.requestFinished(Endpoint::outGetImageByIsbn, 500, 1ms);
    metrics.requestFinished(Endpoint::goodsTemplate, 400, 1ms);
    metrics.requestStarted();
    metrics.requestFinished(Endpoint::goodsTemplate, 400, 1ms);

    auto counts = metrics.requestCounts();
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts[0].endpoint, Endpoint::goodsTemplate);
    EXPECT_EQ(counts[0].code, 400);
    EXPECT_EQ(counts[0].count, 2u);
    EXPECT_EQ(counts[1].endpoint, Endpoint::outGetImageByIsbn);
    EXPECT_EQ(counts[1].code, 500);
    EXPECT_EQ(counts[1].count, 1u);
    EXPECT_EQ(metrics.requestsInFlight(), 0);
}

// These names are label values of the exported series, so renaming one starts a new series for
// whoever reads the metrics.
TEST(ApiMetrics, LabelsAreTheFixedNames) {
    EXPECT_EQ(endpointLabel(Endpoint::goodsTemplate), "goodsTemplate");
    EXPECT_EQ(endpointLabel(Endpoint::outGetImageByIsbn), "outGetImageByIsbn");
    EXPECT_EQ(endpointLabel(Endpoint::other), "other");
}

}  // namespace
}  // namespace qimo
