#include "api/isbn/cache_metrics.hpp"

namespace qimo {

IsbnCacheMetrics::IsbnCacheMetrics(MetricsRegistry& registry, const IsbnCache* cache)
    : hits_(
          registry
              .counterFamily("qimo_isbn_cache_hits_total", "ISBN requests answered from the cache.")
              .add()),
      misses_(registry
                  .counterFamily("qimo_isbn_cache_misses_total",
                                 "ISBN requests the cache had no answer for.")
                  .add()),
      coalesced_(registry
                     .counterFamily("qimo_isbn_lookups_coalesced_total",
                                    "ISBN requests that shared the very same lookup under way.")
                     .add()) {
    const Gauge entries =
        registry
            .gaugeFamily("qimo_isbn_cache_entries",
                         "Answers the ISBN cache holds at the time of the scrape.")
            .add();
    const Gauge bytes =
        registry
            .gaugeFamily("qimo_isbn_cache_bytes",
                         "Bytes the ISBN cache counts for its answers at the time of the scrape.")
            .add();
    if (cache == nullptr) return;
    registry.beforeScrape([cache, entries, bytes] {
        const IsbnCache::Usage usage = cache->usage();
        entries.set(static_cast<double>(usage.entries));
        bytes.set(static_cast<double>(usage.bytes));
    });
}

void IsbnCacheMetrics::cacheHit() const { hits_.increment(); }
void IsbnCacheMetrics::cacheMiss() const { misses_.increment(); }
void IsbnCacheMetrics::lookupCoalesced() const { coalesced_.increment(); }

IsbnCacheMetrics::Counts IsbnCacheMetrics::counts() const {
    return Counts{static_cast<std::uint64_t>(hits_.value()),
                  static_cast<std::uint64_t>(misses_.value()),
                  static_cast<std::uint64_t>(coalesced_.value())};
}

}  // namespace qimo
