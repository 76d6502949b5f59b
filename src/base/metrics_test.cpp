#include "base/metrics.hpp"

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qimo {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Start time 2024-01-02T03:04:05Z, so the start gauge has a known value.
const auto kStart = std::chrono::system_clock::time_point(1704164645s);

TEST(Metrics, FreshProcessExposesEveryFamilyWithFixedSeries) {
    Metrics metrics("1.2.3", kStart);
    std::string text = metrics.exposition(HealthCounts{});
    for (const char* line : {
             "# TYPE qimo_http_request_duration_seconds histogram",
             "qimo_http_requests_in_flight 0",
             "qimo_upstream_exchanges_total{outcome=\"error\",peer=\"proxy_list\"} 0",
             "qimo_upstream_exchanges_total{outcome=\"ok\",peer=\"seller\"} 0",
             "qimo_proxy_probes_total{kind=\"gateway\",outcome=\"failed\"} 0",
             "qimo_proxy_probes_total{kind=\"listed\",outcome=\"ok\"} 0",
             "qimo_proxy_health_records{state=\"stale\"} 0",
             "qimo_build_info{version=\"1.2.3\"} 1",
             "process_start_time_seconds 1704164645",
             "qimo_http_request_duration_seconds_count{endpoint=\"other\"} 0",
         }) {
        EXPECT_THAT(text, HasSubstr(std::string(line) + "\n")) << line;
    }
}

TEST(Metrics, EventsCountUnderTheirLabels) {
    Metrics metrics("dev", kStart);
    for (int i = 0; i < 4; ++i) metrics.requestStarted();
    metrics.requestFinished(Endpoint::goodsTemplate, 200, 30ms);
    metrics.requestFinished(Endpoint::goodsTemplate, 200, 2s);
    metrics.requestFinished(Endpoint::other, 404, 1ms);
    metrics.exchangeFinished(Peer::search, true);
    metrics.exchangeFinished(Peer::proxyList, false);
    metrics.exchangeFinished(Peer::proxyList, false);
    metrics.probeFinished(ProbeKind::listed, false);
    metrics.probeFinished(ProbeKind::gateway, true);

    std::string text = metrics.exposition(HealthCounts{4, 2, 1});
    for (const char* line : {
             "qimo_http_requests_total{code=\"200\",endpoint=\"goodsTemplate\"} 2",
             "qimo_http_requests_total{code=\"404\",endpoint=\"other\"} 1",
             "qimo_http_requests_in_flight 1",
             "qimo_http_request_duration_seconds_count{endpoint=\"goodsTemplate\"} 2",
             "qimo_http_request_duration_seconds_bucket{endpoint=\"goodsTemplate\",le=\"0.05\"} 1",
             "qimo_http_request_duration_seconds_bucket{endpoint=\"goodsTemplate\",le=\"2.5\"} 2",
             "qimo_upstream_exchanges_total{outcome=\"ok\",peer=\"search\"} 1",
             "qimo_upstream_exchanges_total{outcome=\"error\",peer=\"proxy_list\"} 2",
             "qimo_proxy_probes_total{kind=\"listed\",outcome=\"failed\"} 1",
             "qimo_proxy_probes_total{kind=\"gateway\",outcome=\"ok\"} 1",
             "qimo_proxy_health_records{state=\"healthy\"} 4",
             "qimo_proxy_health_records{state=\"unhealthy\"} 2",
             "qimo_proxy_health_records{state=\"stale\"} 1",
         }) {
        EXPECT_THAT(text, HasSubstr(std::string(line) + "\n")) << line;
    }
    // No series for a code that never happened.
    EXPECT_THAT(text, Not(HasSubstr("code=\"500\"")));
    EXPECT_THAT(text, HasSubstr("# TYPE qimo_http_requests_total counter\n"));
}

// The ISBN cache's size is read at each scrape, like the health gauges.
TEST(Metrics, IsbnCacheGaugesFollowTheLatestScrape) {
    Metrics metrics("dev", kStart);
    std::string text = metrics.exposition(HealthCounts{}, FrontCounts{}, {3, 2'500});
    EXPECT_THAT(text, HasSubstr("qimo_isbn_cache_entries 3\n"));
    EXPECT_THAT(text, HasSubstr("qimo_isbn_cache_bytes 2500\n"));
    EXPECT_THAT(text, HasSubstr("# TYPE qimo_isbn_cache_bytes gauge\n"));
    text = metrics.exposition(HealthCounts{});
    EXPECT_THAT(text, HasSubstr("qimo_isbn_cache_entries 0\n"));
    EXPECT_THAT(text, HasSubstr("qimo_isbn_cache_bytes 0\n"));
}

TEST(Metrics, HealthGaugesFollowTheLatestScrape) {
    Metrics metrics("dev", kStart);
    (void)metrics.exposition(HealthCounts{9, 9, 9});
    std::string text = metrics.exposition(HealthCounts{0, 3, 0});
    EXPECT_THAT(text, HasSubstr("qimo_proxy_health_records{state=\"healthy\"} 0\n"));
    EXPECT_THAT(text, HasSubstr("qimo_proxy_health_records{state=\"unhealthy\"} 3\n"));
}

TEST(Metrics, RequestCountsForTheStatusPage) {
    Metrics metrics("dev", kStart);
    metrics.requestStarted();
    metrics.requestStarted();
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
    EXPECT_EQ(metrics.version(), "dev");
    EXPECT_EQ(metrics.startTime(), kStart);
}

TEST(Metrics, LabelsAreTheFixedNames) {
    EXPECT_EQ(endpointLabel(Endpoint::goodsTemplate), "goodsTemplate");
    EXPECT_EQ(endpointLabel(Endpoint::outGetImageByIsbn), "outGetImageByIsbn");
    EXPECT_EQ(endpointLabel(Endpoint::other), "other");
    EXPECT_EQ(peerLabel(Peer::seller), "seller");
    EXPECT_EQ(peerLabel(Peer::search), "search");
    EXPECT_EQ(peerLabel(Peer::shop), "shop");
    EXPECT_EQ(peerLabel(Peer::proxyList), "proxy_list");
    EXPECT_EQ(probeKindLabel(ProbeKind::gateway), "gateway");
    EXPECT_EQ(probeKindLabel(ProbeKind::listed), "listed");
}

}  // namespace
}  // namespace qimo
