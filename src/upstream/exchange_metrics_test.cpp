/*
 * Checks the metrics from the outside, through the registry's text exposition and the list that
 * lastFailures returns. Each test that counts builds its own registry and ExchangeMetrics, so its
 * numbers start at zero and don't depend on the order of the tests. The last test checks the label
 * functions alone.
 */
#include "upstream/exchange_metrics.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qimo {
namespace {

using ::testing::HasSubstr;

// Nothing is reported before the exposition is taken, so these lines can come only from the
// constructor. The four series name each peer once and each outcome twice.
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
        // The newline pins the end of the value: without it, an expected 0 would also match 0.5.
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
    // The two failures must not touch the ok series of the same peer.
    EXPECT_THAT(text,
                HasSubstr("qimo_upstream_exchanges_total{outcome=\"ok\",peer=\"proxy_list\"} 0\n"));
}

// Each peer keeps its most recent failure, with the errors' text cut to the limit on a character
// boundary; an exchange that goes well leaves it as it was.
TEST(ExchangeMetrics, EachPeerKeepsItsLastFailure) {
    MetricsRegistry registry;
    ExchangeMetrics exchanges(registry);
    EXPECT_TRUE(exchanges.lastFailures().empty());

    exchanges.exchangeFinished(Peer::shop, ErrorList{Error{"connect: refused", nullptr}});
    exchanges.exchangeFinished(Peer::shop, ErrorList{Error{"tls: handshake failed", nullptr}});
    // An empty list counts as ok, so the handshake failure before it stays the one kept for shop.
    exchanges.exchangeFinished(Peer::shop, ErrorList{});
    exchanges.exchangeFinished(Peer::search, false);  // no text given
    std::string longText(ExchangeMetrics::kFailureTextLimit - 1, 'x');
    longText += "\u00e9tape";  // a two-byte character across the limit
    exchanges.exchangeFinished(Peer::seller, ErrorList{Error{longText, nullptr}});

    const std::vector<ExchangeMetrics::LastFailure> failures = exchanges.lastFailures();
    // Three and not four, as proxyList never failed and its empty slot is skipped.
    ASSERT_EQ(failures.size(), 3u);
    // Seller failed last but is listed first, because the order is that of Peer and not of time.
    EXPECT_EQ(failures[0].peer, Peer::seller);
    // The list's bracket, then the x's: the character that would cross the limit is left out.
    EXPECT_EQ(failures[0].text, "[" + std::string(ExchangeMetrics::kFailureTextLimit - 1, 'x'));
    EXPECT_EQ(failures[1].peer, Peer::search);
    // The overload without errors still fills the slot, so search is listed, with an empty text.
    EXPECT_EQ(failures[1].text, "");
    EXPECT_EQ(failures[2].peer, Peer::shop);
    EXPECT_THAT(failures[2].text, HasSubstr("tls: handshake failed"));
    // A default LastFailure holds the epoch, count 0, so a larger count shows that the time was
    // set.
    EXPECT_GT(failures[2].time.time_since_epoch().count(), 0);
    const std::string text = registry.exposition();
    // Both shop failures are counted although only the second is kept, and the empty list gives
    // the single ok.
    EXPECT_THAT(text,
                HasSubstr("qimo_upstream_exchanges_total{outcome=\"failed\",peer=\"shop\"} 2\n"));
    EXPECT_THAT(text, HasSubstr("qimo_upstream_exchanges_total{outcome=\"ok\",peer=\"shop\"} 1\n"));
    EXPECT_THAT(text,
                HasSubstr("qimo_upstream_exchanges_total{outcome=\"failed\",peer=\"seller\"} 1\n"));
}

// Label values are part of a series' identity, so a changed spelling would start a new series.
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
