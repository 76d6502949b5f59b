/*
 * Pulls the log's process-wide total of dropped lines into a counter at scrape time.
 */
#include "base/log_metrics.hpp"

#include "base/log.hpp"

namespace qimo {

void exposeLogMetrics(MetricsRegistry& registry) {
    const Counter dropped =
        registry
            .counterFamily("qimo_log_lines_dropped_total",
                           "Log lines dropped because whatever reads the log fell behind.")
            .add();
    // The total is cumulative, so the counter catches up with it instead of adding it.
    registry.beforeScrape([dropped] { dropped.catchUpWith(logLinesDropped()); });
}

}  // namespace qimo
