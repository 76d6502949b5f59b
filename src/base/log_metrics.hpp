#pragma once

// What a scrape says of the log: the lines it dropped because their reader fell behind.

#include "base/metrics.hpp"

namespace qimo {

// Declares qimo_log_lines_dropped_total in registry and brings it up to the log's own count
// before each scrape.
void exposeLogMetrics(MetricsRegistry& registry);

}  // namespace qimo
