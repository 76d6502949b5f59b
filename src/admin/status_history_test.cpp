#include "admin/status_history.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"

namespace qimo {
namespace {

using namespace std::chrono_literals;

using Buckets = std::vector<std::pair<double, std::uint64_t>>;
const double kInf = std::numeric_limits<double>::infinity();

// A registry with the families the service declares, under the names and labels it gives them.
struct ServiceFamilies {
    MetricsRegistry registry;
    CounterFamily requests = registry.counterFamily("qimo_http_requests_total", "r");
    CounterFamily cancelled = registry.counterFamily("qimo_http_requests_cancelled_total", "c");
    CounterFamily exchanges = registry.counterFamily("qimo_upstream_exchanges_total", "e");
    CounterFamily probes = registry.counterFamily("qimo_proxy_probes_total", "p");
    CounterFamily hits = registry.counterFamily("qimo_isbn_cache_hits_total", "h");
    CounterFamily misses = registry.counterFamily("qimo_isbn_cache_misses_total", "m");
    GaugeFamily connections = registry.gaugeFamily("qimo_http_connections", "o");
    GaugeFamily cap = registry.gaugeFamily("qimo_http_connections_max", "x");
    GaugeFamily bytes = registry.gaugeFamily("qimo_isbn_cache_bytes", "b");
    HistogramFamily durations = registry.histogramFamily("qimo_http_request_duration_seconds", "d");
    Histogram goodsDurations = durations.add({{"endpoint", "goodsTemplate"}}, {0.1, 1, 10});
};

const Json* seriesOf(const Json& doc, const std::string& chart, const std::string& label) {
    for (const Json& c : doc["charts"]) {
        if (c["id"] != chart) continue;
        for (const Json& s : c["series"]) {
            if (s["label"] == label) return &s;
        }
    }
    return nullptr;
}

TEST(StatusHistory, QuantilesFromTheBucketsOfAnInterval) {
    const Buckets before{{0.1, 10}, {1, 10}, {10, 10}, {kInf, 10}};
    // 100 more: 50 up to 0.1 s, 40 up to 1 s, 9 up to 10 s, 1 above.
    const Buckets now{{0.1, 60}, {1, 100}, {10, 109}, {kInf, 110}};
    const std::pair<double, double> cases[] = {
        {0.5, 0.1},    // the 50th observation ends the first bucket
        {0.25, 0.05},  // halfway into the first bucket, from zero
        {0.9, 1},      // the 90th ends the second
        {0.95, 1 + 9 * (5.0 / 9)},
        {0.999, 10},  // above the last finite bound: that bound
    };
    for (const auto& [q, value] : cases)
        EXPECT_NEAR(bucketQuantile(q, before, now), value, 1e-9) << q;
    EXPECT_TRUE(std::isnan(bucketQuantile(0.5, now, now)));  // nothing observed in between
    EXPECT_TRUE(std::isnan(bucketQuantile(0.5, {}, {})));
    // The first reading of a histogram counts from zero.
    EXPECT_NEAR(bucketQuantile(0.5, {}, Buckets{{1, 4}, {kInf, 4}}), 0.5, 1e-9);
}

// Rates are the counters' growth over the interval measured on the steady clock, by endpoint and
// outcome class; gauges are their value; the first sample only sets the start.
TEST(StatusHistory, RowsAreRatesPercentilesAndLevels) {
    ServiceFamilies f;
    StatusHistory history(5s, true);
    const auto wall = std::chrono::system_clock::time_point(1'700'000'000s);
    const auto steady = std::chrono::steady_clock::time_point(1000s);
    f.cap.add().set(64);
    f.requests.add({{"endpoint", "goodsTemplate"}, {"code", "200"}}).increment(3);
    history.add(f.registry.sample(), wall, steady);
    EXPECT_EQ(history.rows(), 0u);

    f.requests.add({{"endpoint", "goodsTemplate"}, {"code", "200"}}).increment(10);
    f.requests.add({{"endpoint", "goodsTemplate"}, {"code", "404"}}).increment(5);
    f.requests.add({{"endpoint", "goodsTemplate"}, {"code", "502"}}).increment(2);
    f.requests.add({{"endpoint", "goodsTemplate"}, {"code", "500"}}).increment(3);
    f.cancelled.add({{"endpoint", "outGetImageByIsbn"}}).increment(1);
    f.exchanges.add({{"peer", "shop"}, {"outcome", "failed"}}).increment(20);
    f.probes.add({{"kind", "listed"}, {"outcome", "ok"}}).increment(4);
    f.connections.add().set(7);
    f.hits.add().increment(3);
    f.misses.add().increment(1);
    f.bytes.add().set(4096);
    for (int i = 0; i < 4; ++i) f.goodsDurations.observe(0.05);
    history.add(f.registry.sample(), wall + 5s, steady + 10s);  // the steady clock says 10 s
    ASSERT_EQ(history.rows(), 1u);

    Result<Json> doc = parseJson(history.json());
    ASSERT_TRUE(doc) << doc.error().text();
    EXPECT_EQ((*doc)["intervalSeconds"], 5);
    EXPECT_EQ((*doc)["capacity"], StatusHistory::kCapacity);
    ASSERT_EQ((*doc)["time"].size(), 1u);
    EXPECT_DOUBLE_EQ((*doc)["time"][0].get<double>(), 1'700'000'005.0);
    const std::pair<const char*, const char*> charts[] = {
        {"answers", "goodsTemplate 2xx"}, {"answers", "goodsTemplate 4xx"},
        {"answers", "goodsTemplate 5xx"}, {"answers", "outGetImageByIsbn cancelled"},
        {"exchanges", "shop failed"},     {"probes", "listed ok"},
        {"connections", "open"},          {"connections", "cap"},
        {"isbnHitRatio", "hit ratio"},    {"isbnBytes", "bytes"},
        {"latency", "goodsTemplate p50"}, {"answers", "other 2xx"},
    };
    const double expected[] = {1.0, 0.5, 0.5, 0.1, 2.0, 0.4, 7, 64, 0.75, 4096, 0.05, 0};
    for (std::size_t i = 0; i < std::size(charts); ++i) {
        const Json* series = seriesOf(*doc, charts[i].first, charts[i].second);
        ASSERT_NE(series, nullptr) << charts[i].second;
        ASSERT_EQ((*series)["values"].size(), 1u);
        EXPECT_NEAR((*series)["values"][0].get<double>(), expected[i], 1e-6) << charts[i].second;
    }
    // No answers of that endpoint in the interval: its latency is not known.
    EXPECT_TRUE((*seriesOf(*doc, "latency", "other p99"))["values"][0].is_null());
    EXPECT_EQ((*seriesOf(*doc, "answers", "goodsTemplate 5xx"))["labels"]["class"], "5xx");

    // 5 of 21 answers were 5xx.
    ASSERT_TRUE(history.serverErrorShare(300s));
    EXPECT_NEAR(*history.serverErrorShare(300s), 5.0 / 21, 1e-6);
}

TEST(StatusHistory, TheRingKeepsTheLastHourOnly) {
    ServiceFamilies f;
    StatusHistory history(5s, false);
    const Counter ok = f.requests.add({{"endpoint", "other"}, {"code", "200"}});
    const auto wall = std::chrono::system_clock::time_point(1'700'000'000s);
    const auto steady = std::chrono::steady_clock::time_point(1000s);
    EXPECT_FALSE(history.serverErrorShare(300s));
    for (std::size_t i = 0; i <= StatusHistory::kCapacity + 10; ++i) {
        ok.increment(static_cast<double>(5 * i));  // a rate of i per second
        history.add(f.registry.sample(), wall + i * 5s, steady + i * 5s);
    }
    EXPECT_EQ(history.rows(), StatusHistory::kCapacity);
    Result<Json> doc = parseJson(history.json());
    ASSERT_TRUE(doc);
    const Json& time = (*doc)["time"];
    ASSERT_EQ(time.size(), StatusHistory::kCapacity);
    EXPECT_DOUBLE_EQ(time.back().get<double>(),
                     1'700'000'000.0 + 5.0 * (StatusHistory::kCapacity + 10));
    EXPECT_DOUBLE_EQ(time.front().get<double>(), 1'700'000'000.0 + 5.0 * 11);
    const Json& values = (*seriesOf(*doc, "answers", "other 2xx"))["values"];
    EXPECT_DOUBLE_EQ(values.front().get<double>(), 11);
    EXPECT_DOUBLE_EQ(values.back().get<double>(), StatusHistory::kCapacity + 10);
    // The cache is off: no chart of it.
    EXPECT_EQ(seriesOf(*doc, "isbnBytes", "bytes"), nullptr);
    EXPECT_EQ(history.serverErrorShare(300s), 0.0);
    // Memory is fixed at construction, whatever the traffic: a few hundred KB at most.
    EXPECT_LT(history.memoryBytes(), 300'000u);
}

// The sampler takes a first sample at once and then one every interval, until it is destroyed
// (which does not wait out an interval).
TEST(StatusHistory, SamplerFillsTheRing) {
    ServiceFamilies f;
    StatusHistory history(std::chrono::milliseconds(10), false);
    {
        HistorySampler sampler(f.registry, history);
        for (int i = 0; i < 500 && history.rows() < 3; ++i) std::this_thread::sleep_for(10ms);
    }
    EXPECT_GE(history.rows(), 3u);
}

}  // namespace
}  // namespace qimo
