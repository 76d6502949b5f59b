#pragma once

// The last hour of what /metrics counts, sampled every few seconds into a ring of fixed size:
// answers per second by endpoint and outcome class, latency percentiles by endpoint (from the
// histogram's buckets over each interval), upstream exchanges per second by peer and outcome,
// proxy probes per second by kind and outcome, connections against the cap, and the ISBN cache's
// hit ratio and bytes when it is on. Memory does not depend on traffic: every sample is one row of
// floats, and the ring holds kCapacity of them.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/metrics.hpp"

namespace qimo {

// One chart of the history: its series are consecutive columns of the rows.
struct HistoryChart {
    std::string_view id;
    std::string_view title;
    std::string_view unit;
};

// One column: the chart it belongs to, its legend and the labels it stands for.
struct HistoryColumn {
    std::size_t chart = 0;
    std::string label;
    std::vector<std::pair<std::string_view, std::string_view>> labels;
};

class StatusHistory {
  public:
    // Rows kept: an hour at the default interval of 5 s.
    static constexpr std::size_t kCapacity = 720;

    // isbnCache: whether the cache's charts are kept (its families exist, at zero, when off).
    StatusHistory(std::chrono::milliseconds interval, bool isbnCache);

    // Adds the row that the registry's values now make with the previous ones; the first call
    // only remembers them. Safe from any thread; one caller at a time is expected (the sampler).
    void add(const std::vector<MetricSample>& sample, std::chrono::system_clock::time_point wall,
             std::chrono::steady_clock::time_point steady);

    // {"intervalSeconds":…,"capacity":…,"time":[unix seconds…],"charts":[{"id","title","unit",
    // "series":[{"label","labels":{…},"values":[…]}]}]}; null where a value is not known (a
    // latency over an interval without answers).
    std::string json() const;

    // The share of 5xx answers among all answers (cancelled ones included) over the last window;
    // none when nothing was answered in it.
    std::optional<double> serverErrorShare(std::chrono::seconds window) const;

    std::chrono::milliseconds interval() const { return interval_; }
    std::size_t rows() const;
    // What the ring holds, in bytes, as allocated at construction.
    std::size_t memoryBytes() const;

    static const std::vector<HistoryChart>& charts();
    const std::vector<HistoryColumn>& columns() const { return columns_; }

    // The running totals a row is the difference of.
    struct Totals {
        std::array<std::array<double, 4>, 3> answers{};                        // [endpoint][class]
        std::array<std::vector<std::pair<double, std::uint64_t>>, 3> latency;  // [endpoint]
        std::array<std::array<double, 2>, 4> exchanges{};                      // [peer][outcome]
        std::array<std::array<double, 2>, 2> probes{};                         // [kind][outcome]
        double connections = 0;
        double connectionsMax = 0;
        double isbnHits = 0;
        double isbnMisses = 0;
        double isbnBytes = 0;
    };
    static Totals totalsOf(const std::vector<MetricSample>& sample);

  private:
    struct Row {
        double time = 0;  // unix seconds
        std::vector<float> values;
    };

    std::chrono::milliseconds interval_;
    bool isbnCache_;
    std::vector<HistoryColumn> columns_;
    mutable std::mutex mutex_;
    std::vector<Row> ring_;  // kCapacity rows, each with a value per column
    std::size_t next_ = 0;
    std::size_t count_ = 0;
    std::optional<std::pair<Totals, std::chrono::steady_clock::time_point>> last_;
};

// The value at quantile q (0 to 1) of the observations between two readings of one histogram's
// cumulative buckets (+Inf last), interpolated within its bucket; NaN when there were none. Above
// the last finite bound it is that bound.
double bucketQuantile(double q, const std::vector<std::pair<double, std::uint64_t>>& before,
                      const std::vector<std::pair<double, std::uint64_t>>& now);

// Samples registry into history every history.interval() on a thread of its own, from
// construction until destruction. Both must outlive it.
class HistorySampler {
  public:
    HistorySampler(const MetricsRegistry& registry, StatusHistory& history);
    ~HistorySampler();
    HistorySampler(const HistorySampler&) = delete;
    HistorySampler& operator=(const HistorySampler&) = delete;

  private:
    std::jthread thread_;
};

}  // namespace qimo
