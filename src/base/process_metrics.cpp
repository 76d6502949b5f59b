/*
 * Declares two gauges in the given registry and sets each once in the constructor, so later
 * scrapes read them without a hook.
 */
#include "base/process_metrics.hpp"

#include <utility>

namespace qimo {

ProcessMetrics::ProcessMetrics(MetricsRegistry& registry, std::string version,
                               std::chrono::system_clock::time_point startTime)
    : version_(std::move(version)), startTime_(startTime) {
    // Uses the member version_, because the version parameter has already been moved from.
    registry.gaugeFamily("qimo_build_info", "Always 1; the version label names the running build.")
        .add({{"version", version_}})
        .set(1);
    registry
        .gaugeFamily("process_start_time_seconds",
                     "Start time of the process since the Unix epoch in seconds.")
        .add()
        .set(std::chrono::duration<double>(startTime_.time_since_epoch()).count());
}

}  // namespace qimo
