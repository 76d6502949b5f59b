#include "upstream/exchange_metrics.hpp"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qimo {
namespace {

using ::testing::HasSubstr;

TEST(ExchangeMetrics, EveryPeerAndOutcomeFromTheFirstScrape) {
    MetricsRegistry registry;
    ExchangeMetrics exchanges(registry);
    const std::string text = registry.exposition();
    for (const char* line : {
             "# TYPE qimo_upstream_exchanges_total counter",
             "qimo_upstream_exchanges_total{outcome=\"failed\",peer=\"proxy_list\"} 0",
             "qimo_upstream_exchanges_total{outcome=\"ok\",peer=\"seller\"} 0",
             "qimo_upstream_exchanges_total{outcome=\"failed\",peer=\"search\"} 0",
             "qimo_upstream_exchanges_total{outcome=\"ok\",peer=\"shop\"} 0",
         }) {
        EXPECT_THAT(text, HasSubstr(std::string(line) + "\n")) << line;
    }
}

TEST(ExchangeMetrics, ExchangesCountUnderTheirPeerAndOutcome) {
    MetricsRegistry registry;
    ExchangeMetrics exchanges(registry);
    exchanges.exchangeFinished(Peer::search, true);
    exchanges.exchangeFinished(Peer::proxyList, false);
    exchanges.exchangeFinished(Peer::proxyList, false);
    const std::string text = registry.exposition();
    EXPECT_THAT(text,
                HasSubstr("qimo_upstream_exchanges_total{outcome=\"ok\",peer=\"search\"} 1\n"));
    EXPECT_THAT(
        text,
        HasSubstr("qimo_upstream_exchanges_total{outcome=\"failed\",peer=\"proxy_list\"} 2\n"));
    EXPECT_THAT(text,
                HasSubstr("qimo_upstream_exchanges_total{outcome=\"ok\",peer=\"proxy_list\"} 0\n"));
}

TEST(ExchangeMetrics, LabelsAreTheFixedNames) {
    EXPECT_EQ(peerLabel(Peer::seller), "seller");
    EXPECT_EQ(peerLabel(Peer::search), "search");
    EXPECT_EQ(peerLabel(Peer::shop), "shop");
    EXPECT_EQ(peerLabel(Peer::proxyList), "proxy_list");
    EXPECT_EQ(outcomeLabel(true), "ok");
    EXPECT_EQ(outcomeLabel(false), "failed");
}

}  // namespace
}  // namespace qimo
