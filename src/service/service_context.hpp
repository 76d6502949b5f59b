#pragma once

// What the endpoint handlers work with: the settings and the process's one proxy health registry
// and one random source. main creates it once; a test builds its own.

#include "base/metrics.hpp"
#include "base/settings.hpp"
#include "proxy/health_registry.hpp"
#include "proxy/random_source.hpp"

namespace qimo {

struct ServiceContext {
    const Settings& settings;
    ProxyHealthRegistry& registry;
    RandomSource& random;
    Metrics* metrics = nullptr;  // counts exchanges and probes when set
};

}  // namespace qimo
