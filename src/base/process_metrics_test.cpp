/*
 * Checks that the process gauges are in the first exposition after construction, with no scrape
 * needed beforehand, and that the object returns the version and start time it was given.
 */
#include "base/process_metrics.hpp"

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log_metrics.hpp"

namespace qimo {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Start time 2024-01-02T03:04:05Z, so the start gauge has a known value.
const auto kProcessStart = std::chrono::system_clock::time_point(1704164645s);

TEST(ProcessMetrics, BuildAndStartTimeFromTheFirstScrape) {
    MetricsRegistry registry;
    ProcessMetrics process(registry, "1.2.3", kProcessStart);
    // Shares the registry with the process gauges, so one scrape must show both.
    exposeLogMetrics(registry);
    const std::string text = registry.exposition();
    for (const char* line : {
             "# TYPE qimo_build_info gauge",
             "qimo_build_info{version=\"1.2.3\"} 1",
             "process_start_time_seconds 1704164645",
             "# TYPE qimo_log_lines_dropped_total counter",
         }) {
        // The newline makes each expected text run to its line's end, so a longer number would not
        // match.
        EXPECT_THAT(text, HasSubstr(std::string(line) + "\n")) << line;
    }
    EXPECT_EQ(process.version(), "1.2.3");
    EXPECT_EQ(process.startTime(), kProcessStart);
}

}  // namespace
}  // namespace qimo
