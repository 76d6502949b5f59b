/*
 * Checks the metrics through the text a scraper would read, not through internal counters. The
 * fixture wires real registries together; a test drives probes, exchanges or health records and
 * then asks for the exposition, which also triggers the recount of the health gauges. Times are
 * passed in explicitly where a verdict depends on age, so no test has to wait.
 */
#include "proxy/proxy_metrics.hpp"

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qimo {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

struct ProxyMetricsTest : ::testing::Test {
    // Declaration order matters: metrics takes references to the three members above it, so they
    // must be built before it and destroyed after it.
    MetricsRegistry metricsRegistry;
    ExchangeMetrics exchanges{metricsRegistry};
    ProxyHealthRegistry health;
    ProxyMetrics metrics{metricsRegistry, exchanges, health};

    void expectLines(std::initializer_list<const char*> lines) {
        const std::string text = metricsRegistry.exposition();
        for (const char* line : lines) {
            // The added newline pins the end of the value, so an expected 1 cannot match a series
            // that reads 10.
            EXPECT_THAT(text, HasSubstr(std::string(line) + "\n")) << line;
        }
    }
};

// No probe has run here: the series show up at 0 because the constructor adds them, not the first
// event.
TEST_F(ProxyMetricsTest, EveryKindOutcomeAndStateFromTheFirstScrape) {
    expectLines({
        "# TYPE qimo_proxy_probes_total counter",
        "qimo_proxy_probes_total{kind=\"gateway\",outcome=\"failed\"} 0",
        "qimo_proxy_probes_total{kind=\"listed\",outcome=\"ok\"} 0",
        "# TYPE qimo_proxy_health_records gauge",
        "qimo_proxy_health_records{state=\"healthy\"} 0",
        "qimo_proxy_health_records{state=\"stale\"} 0",
    });
}

// Probes count under their kind, and the exchanges the proxy code makes under their peer.
TEST_F(ProxyMetricsTest, ProbesAndExchangesCountUnderTheirLabels) {
    metrics.probeFinished(ProbeKind::listed, false);
    metrics.probeFinished(ProbeKind::gateway, true);
    metrics.exchangeFinished(Peer::shop, true);
    metrics.exchangeFinished(Peer::proxyList, false);
    // Goes through the pointer form to the same counter as the call before it, which is why the
    // failed proxy_list count below is 2.
    exchangeMetricsOf(&metrics)->exchangeFinished(Peer::proxyList, false);
    EXPECT_EQ(exchangeMetricsOf(nullptr), nullptr);
    expectLines({
        "qimo_proxy_probes_total{kind=\"listed\",outcome=\"failed\"} 1",
        "qimo_proxy_probes_total{kind=\"gateway\",outcome=\"ok\"} 1",
        "qimo_proxy_probes_total{kind=\"gateway\",outcome=\"failed\"} 0",
        "qimo_upstream_exchanges_total{outcome=\"ok\",peer=\"shop\"} 1",
        "qimo_upstream_exchanges_total{outcome=\"failed\",peer=\"proxy_list\"} 2",
    });
}

// The health records are counted from the registry at each scrape.
TEST_F(ProxyMetricsTest, HealthGaugesFollowTheLatestScrape) {
    const HealthClock::time_point now = HealthClock::now();
    for (const char* host : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"})
        health.updateProxyHealth(host, true, 5ms, now);
    expectLines({
        "qimo_proxy_health_records{state=\"healthy\"} 4",
        "qimo_proxy_health_records{state=\"unhealthy\"} 0",
    });

    // Both hosts start from a success and take just enough failures to change the verdict. The
    // failures are dated now, so the records count as unhealthy and not as stale.
    for (int i = 0; i < kFailuresToUnhealthy; ++i) {
        health.updateProxyHealth("10.0.0.1", false, 0ms, now);
        health.updateProxyHealth("10.0.0.2", false, 0ms, now);
    }
    // A good result dated one second past the freshness window makes the record stale. Of the four
    // healthy records two are now unhealthy and one is stale, leaving 4 - 2 - 1 = 1.
    health.updateProxyHealth("10.0.0.3", true, 5ms, now - kHealthyFreshness - 1s);
    expectLines({
        "qimo_proxy_health_records{state=\"healthy\"} 1",
        "qimo_proxy_health_records{state=\"unhealthy\"} 2",
        "qimo_proxy_health_records{state=\"stale\"} 1",
    });
}

TEST(ProxyMetricsLabels, AreTheFixedNames) {
    EXPECT_EQ(probeKindLabel(ProbeKind::gateway), "gateway");
    EXPECT_EQ(probeKindLabel(ProbeKind::listed), "listed");
}

}  // namespace
}  // namespace qimo
