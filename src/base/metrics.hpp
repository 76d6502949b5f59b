#pragma once

// The process's one metrics registry and its exposition text. Each part of the service declares
// its own families here and keeps handles to the series it counts; the registry knows none of
// them. Every label value is fixed when a series is added, never taken from a request, so nothing
// a client sends can reach a scrape or grow the number of series. The metrics library stays
// inside metrics.cpp.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// The library's types are only named here; their headers stay inside metrics.cpp.
namespace prometheus {
class Counter;
class Gauge;
class Histogram;
template <typename T>
class Family;
}  // namespace prometheus

namespace qimo {

// A series' labels by name.
using MetricLabels = std::map<std::string, std::string>;

// Handles to one series; cheap to copy, valid as long as the registry that made them. Counting is
// safe from any thread, also while a scrape runs.
class Counter {
  public:
    void increment(double by = 1) const;
    double value() const;
    // For a total kept elsewhere and read at scrape time (a before-scrape hook): counts what the
    // total grew by since this counter last caught up with it. Only one caller may do this.
    void catchUpWith(std::uint64_t total) const;

  private:
    friend class CounterFamily;
    explicit Counter(prometheus::Counter* series) : series_(series) {}
    prometheus::Counter* series_;
};

class Gauge {
  public:
    void set(double value) const;
    void increment() const;
    void decrement() const;
    double value() const;

  private:
    friend class GaugeFamily;
    explicit Gauge(prometheus::Gauge* series) : series_(series) {}
    prometheus::Gauge* series_;
};

class Histogram {
  public:
    void observe(double value) const;

  private:
    friend class HistogramFamily;
    explicit Histogram(prometheus::Histogram* series) : series_(series) {}
    prometheus::Histogram* series_;
};

// A family's series are added with a fixed label set each; adding the same set again gives the
// same series. Adding is safe from any thread.
class CounterFamily {
  public:
    Counter add(const MetricLabels& labels = {}) const;

  private:
    friend class MetricsRegistry;
    explicit CounterFamily(prometheus::Family<prometheus::Counter>* family) : family_(family) {}
    prometheus::Family<prometheus::Counter>* family_;
};

class GaugeFamily {
  public:
    Gauge add(const MetricLabels& labels = {}) const;

  private:
    friend class MetricsRegistry;
    explicit GaugeFamily(prometheus::Family<prometheus::Gauge>* family) : family_(family) {}
    prometheus::Family<prometheus::Gauge>* family_;
};

class HistogramFamily {
  public:
    // buckets: the upper bounds, ascending; +Inf is implied.
    Histogram add(const MetricLabels& labels, const std::vector<double>& buckets) const;

  private:
    friend class MetricsRegistry;
    explicit HistogramFamily(prometheus::Family<prometheus::Histogram>* family) : family_(family) {}
    prometheus::Family<prometheus::Histogram>* family_;
};

// One series' value as a scrape would read it. A histogram's value is its count of observations,
// and its buckets are cumulative counts by upper bound (ascending, +Inf last).
struct MetricSample {
    std::string family;
    MetricLabels labels;
    double value = 0;
    std::vector<std::pair<double, std::uint64_t>> buckets{};
};

class MetricsRegistry {
  public:
    MetricsRegistry();
    ~MetricsRegistry();
    MetricsRegistry(const MetricsRegistry&) = delete;
    MetricsRegistry& operator=(const MetricsRegistry&) = delete;

    // A new family. Within one type, families appear in the exposition in the order they are
    // declared (counters first, then gauges, then histograms).
    CounterFamily counterFamily(const std::string& name, const std::string& help);
    GaugeFamily gaugeFamily(const std::string& name, const std::string& help);
    HistogramFamily histogramFamily(const std::string& name, const std::string& help);

    // Runs before every scrape, in the order added, to set what is read at scrape time. What a
    // hook reads must outlive the registry's scrapes.
    void beforeScrape(std::function<void()> hook);

    // The text exposition format (version 0.0.4) of every family. One scrape at a time: the
    // hooks of two scrapes never interleave.
    std::string exposition() const;

    // The same values as a list, for code that keeps figures over time rather than text: the
    // hooks run as for a scrape.
    std::vector<MetricSample> sample() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace qimo
