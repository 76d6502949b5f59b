#pragma once

// What the opt-in ISBN cache counts: hits, misses and lookups shared while under way, and, read
// from the cache at each scrape, the answers it holds and the bytes it counts for them. The
// families exist, at zero, also when the cache is off.

#include <cstdint>

#include "api/isbn/cache.hpp"
#include "base/metrics.hpp"

namespace qimo {

class IsbnCacheMetrics {
  public:
    // Declares the families in registry. cache (none when off) must outlive the registry's
    // scrapes.
    IsbnCacheMetrics(MetricsRegistry& registry, const IsbnCache* cache);

    // Safe from any thread: a kept answer given, none kept, a lookup under way shared.
    void cacheHit() const;
    void cacheMiss() const;
    void lookupCoalesced() const;

    struct Counts {
        std::uint64_t hits = 0;
        std::uint64_t misses = 0;
        std::uint64_t coalesced = 0;
    };
    Counts counts() const;

  private:
    Counter hits_;
    Counter misses_;
    Counter coalesced_;
};

}  // namespace qimo
