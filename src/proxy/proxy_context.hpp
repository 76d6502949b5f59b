#pragma once

// What every proxy operation works with: the settings of the marketplace (the probe's target, the
// answer limit) and of the proxies, the health registry its probes record into and the random
// source it draws from. The process owns one of each; a test builds its own.

#include "base/log.hpp"
#include "proxy/health_registry.hpp"
#include "proxy/proxy_metrics.hpp"
#include "proxy/proxy_settings.hpp"
#include "proxy/random_source.hpp"
#include "upstream/marketplace_settings.hpp"

namespace qimo {

struct ProxyContext {
    const MarketplaceSettings& marketplace;
    const ProxySettings& proxies;
    ProxyHealthRegistry& registry;
    RandomSource& random;
    ProxyMetrics* metrics = nullptr;  // counts probes and exchanges when set
    RequestTag request = {};          // the request the work is for, on every line it logs
};

}  // namespace qimo
