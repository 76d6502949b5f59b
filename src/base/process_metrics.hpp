#pragma once

// What every scrape says of the process itself: which build runs and since when.

#include <chrono>
#include <string>

#include "base/metrics.hpp"

namespace qimo {

class ProcessMetrics {
  public:
    // Declares qimo_build_info and process_start_time_seconds in registry.
    ProcessMetrics(
        MetricsRegistry& registry, std::string version,
        std::chrono::system_clock::time_point startTime = std::chrono::system_clock::now());

    const std::string& version() const { return version_; }
    std::chrono::system_clock::time_point startTime() const { return startTime_; }

  private:
    std::string version_;
    std::chrono::system_clock::time_point startTime_;
};

}  // namespace qimo
