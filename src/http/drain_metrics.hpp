#pragma once

// How long the drain after SIGTERM or SIGINT has run (qimo_http_drain_seconds), read from the
// server at each scrape, so an alert sees a drain that lasts too long while it lasts.

#include "base/metrics.hpp"
#include "http/server.hpp"

namespace qimo {

// Declares the gauge in registry; 0 while serving. server must outlive the registry's scrapes.
void exposeDrainMetrics(MetricsRegistry& registry, const HttpServer& server);

}  // namespace qimo
