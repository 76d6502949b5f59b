#pragma once

// What the endpoint handlers work with: the proxy code's context (the marketplace's and the
// proxies' settings, the process's one proxy health registry and one random source, the metrics),
// which the handlers hand down as it is, the check of client-given proxies and the ISBN cache.
// main creates it once; a test builds its own.

#include "api/client_proxy_allow.hpp"
#include "api/isbn/cache.hpp"
#include "api/isbn/cache_metrics.hpp"
#include "api/isbn/cache_settings.hpp"
#include "api/isbn/flights.hpp"
#include "proxy/proxy_context.hpp"

namespace qimo {

struct ServiceContext : ProxyContext {
    // The check of client-given proxies (none or empty: every proxy is used as given), and what
    // looks up the names it checks.
    const ProxyAllowList* clientProxyAllow = nullptr;
    Resolver resolve = resolveHostAddresses;
    // The ISBN answers kept and the lookups under way; none: every request looks up on its own.
    IsbnCache* isbnCache = nullptr;
    IsbnFlights* isbnFlights = nullptr;
    // Counts the cache's hits, misses and shared lookups when set.
    const IsbnCacheMetrics* isbnMetrics = nullptr;
    // How long the cache keeps what it is given.
    IsbnCacheSettings isbnCacheSettings{};
};

}  // namespace qimo
