#include "api/isbn/cache_metrics.hpp"

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qimo {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

HttpResponse keptAnswer(const std::string& body) {
    return HttpResponse{200, "application/json", body};
}

// The cache's size is read at each scrape, so a scrape shows what the cache holds then.
TEST(IsbnCacheMetrics, SizeGaugesFollowTheLatestScrape) {
    MetricsRegistry registry;
    IsbnCache cache(10, 1'000'000);
    IsbnCacheMetrics metrics(registry, &cache);
    std::string text = registry.exposition();
    EXPECT_THAT(text, HasSubstr("qimo_isbn_cache_entries 0\n"));
    EXPECT_THAT(text, HasSubstr("qimo_isbn_cache_bytes 0\n"));

    cache.keep("7020002201", keptAnswer("{\"a\":1}"), 60s);
    cache.keep("7020002202", keptAnswer("{\"b\":2}"), 60s);
    const IsbnCache::Usage usage = cache.usage();
    ASSERT_EQ(usage.entries, 2u);
    text = registry.exposition();
    EXPECT_THAT(text, HasSubstr("qimo_isbn_cache_entries 2\n"));
    EXPECT_THAT(text, HasSubstr("qimo_isbn_cache_bytes " + std::to_string(usage.bytes) + "\n"));
    EXPECT_THAT(text, HasSubstr("# TYPE qimo_isbn_cache_bytes gauge\n"));
}

// With the cache off every family is there at zero, as before the first request.
TEST(IsbnCacheMetrics, EveryFamilyAtZeroWithTheCacheOff) {
    MetricsRegistry registry;
    IsbnCacheMetrics metrics(registry, nullptr);
    const std::string text = registry.exposition();
    for (const char* line : {
             "qimo_isbn_cache_hits_total 0",
             "qimo_isbn_cache_misses_total 0",
             "qimo_isbn_lookups_coalesced_total 0",
             "qimo_isbn_cache_entries 0",
             "qimo_isbn_cache_bytes 0",
         }) {
        EXPECT_THAT(text, HasSubstr(std::string(line) + "\n")) << line;
    }
}

TEST(IsbnCacheMetrics, EventsCountInTheExpositionAndForTheStatusPage) {
    MetricsRegistry registry;
    IsbnCacheMetrics metrics(registry, nullptr);
    metrics.cacheHit();
    metrics.cacheMiss();
    metrics.cacheMiss();
    metrics.lookupCoalesced();
    const IsbnCacheMetrics::Counts counts = metrics.counts();
    EXPECT_EQ(counts.hits, 1u);
    EXPECT_EQ(counts.misses, 2u);
    EXPECT_EQ(counts.coalesced, 1u);
    const std::string text = registry.exposition();
    EXPECT_THAT(text, HasSubstr("qimo_isbn_cache_hits_total 1\n"));
    EXPECT_THAT(text, HasSubstr("qimo_isbn_cache_misses_total 2\n"));
    EXPECT_THAT(text, HasSubstr("qimo_isbn_lookups_coalesced_total 1\n"));
}

}  // namespace
}  // namespace qimo
