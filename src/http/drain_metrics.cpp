/*
 * Publishes how long the server has been draining, as a gauge recomputed before a scrape.
 */
#include "http/drain_metrics.hpp"

#include <chrono>

namespace qimo {

void exposeDrainMetrics(MetricsRegistry& registry, const HttpServer& server) {
    const Gauge drainSeconds =
        registry
            .gaugeFamily("qimo_http_drain_seconds",
                         "Seconds since the drain after SIGTERM or SIGINT began; 0 while serving.")
            .add();
    // The server is captured by reference, so it must outlive the callback's last run.
    registry.beforeScrape([&server, drainSeconds] {
        drainSeconds.set(std::chrono::duration<double>(server.drainElapsed()).count());
    });
}

}  // namespace qimo
