/*
 * Passes counting calls straight to series in the prometheus library and turns the registry's
 * contents into text or a list of samples. The registry makes a family, the family adds a series,
 * and the handle returned is a bare pointer to an object the library's registry owns. Both ways of
 * reading take the scrape mutex, run the hooks and then collect, so what a hook sets is in the
 * same scrape. Counting through a handle does not take that mutex.
 */
#include "base/metrics.hpp"

#include <mutex>
#include <sstream>
#include <utility>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

namespace qimo {

void Counter::increment(double by) const { series_->Increment(by); }

double Counter::value() const { return series_->Value(); }

// Reads and then adds in two steps, so two callers at once could both add the same growth. At 4, a
// total of 10 adds 6; a total of 2 adds nothing, because a counter must not go down.
void Counter::catchUpWith(std::uint64_t total) const {
    const double seen = value();
    const auto target = static_cast<double>(total);
    if (target > seen) increment(target - seen);
}

void Gauge::set(double value) const { series_->Set(value); }
void Gauge::increment() const { series_->Increment(); }
void Gauge::decrement() const { series_->Decrement(); }
double Gauge::value() const { return series_->Value(); }

void Histogram::observe(double value) const { series_->Observe(value); }

Counter CounterFamily::add(const MetricLabels& labels) const {
    return Counter(&family_->Add(labels));
}

Gauge GaugeFamily::add(const MetricLabels& labels) const { return Gauge(&family_->Add(labels)); }

Histogram HistogramFamily::add(const MetricLabels& labels,
                               const std::vector<double>& buckets) const {
    return Histogram(&family_->Add(labels, buckets));
}

struct MetricsRegistry::Impl {
    // Owns each family and series the handles point to, so it must live as long as any handle is
    // used.
    prometheus::Registry registry;
    // Held through every scrape: hooks set gauges and then the families are collected, and two
    // scrapes at once must not interleave. Adding a hook takes it too.
    mutable std::mutex scrapeMutex;
    std::vector<std::function<void()>> hooks;
};

MetricsRegistry::MetricsRegistry() : impl_(std::make_unique<Impl>()) {}

MetricsRegistry::~MetricsRegistry() = default;

CounterFamily MetricsRegistry::counterFamily(const std::string& name, const std::string& help) {
    return CounterFamily(
        &prometheus::BuildCounter().Name(name).Help(help).Register(impl_->registry));
}

GaugeFamily MetricsRegistry::gaugeFamily(const std::string& name, const std::string& help) {
    return GaugeFamily(&prometheus::BuildGauge().Name(name).Help(help).Register(impl_->registry));
}

HistogramFamily MetricsRegistry::histogramFamily(const std::string& name, const std::string& help) {
    return HistogramFamily(
        &prometheus::BuildHistogram().Name(name).Help(help).Register(impl_->registry));
}

void MetricsRegistry::beforeScrape(std::function<void()> hook) {
    std::lock_guard lock(impl_->scrapeMutex);
    impl_->hooks.push_back(std::move(hook));
}

std::string MetricsRegistry::exposition() const {
    std::lock_guard lock(impl_->scrapeMutex);
    // The mutex is held here and is not recursive: a hook must not call beforeScrape, exposition
    // or sample on this registry.
    for (const auto& hook : impl_->hooks) hook();
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, impl_->registry.Collect());
    return std::move(out).str();
}

std::vector<MetricSample> MetricsRegistry::sample() const {
    // Declared outside the locked block so that the collected copies outlive it; turning them into
    // samples then holds up no other scrape.
    std::vector<prometheus::MetricFamily> families;
    {
        std::lock_guard lock(impl_->scrapeMutex);
        for (const auto& hook : impl_->hooks) hook();
        families = impl_->registry.Collect();
    }
    std::vector<MetricSample> samples;
    for (const prometheus::MetricFamily& family : families) {
        for (const prometheus::ClientMetric& metric : family.metric) {
            // The reference stays valid for this pass, as the vector grows only at the top of the
            // loop.
            MetricSample& s = samples.emplace_back();
            s.family = family.name;
            for (const prometheus::ClientMetric::Label& label : metric.label)
                s.labels.emplace(label.name, label.value);
            switch (family.type) {
                case prometheus::MetricType::Counter:
                    s.value = metric.counter.value;
                    break;
                case prometheus::MetricType::Gauge:
                    s.value = metric.gauge.value;
                    break;
                case prometheus::MetricType::Histogram:
                    // Observations 0.05, 0.5 and 3 with bounds 0.1 and 1 give the value 3 and
                    // cumulative bucket counts 1, 2 and 3.
                    s.value = static_cast<double>(metric.histogram.sample_count);
                    s.buckets.reserve(metric.histogram.bucket.size());
                    for (const prometheus::ClientMetric::Bucket& bucket : metric.histogram.bucket)
                        s.buckets.emplace_back(bucket.upper_bound, bucket.cumulative_count);
                    break;
                default:
                    s.value = metric.untyped.value;
                    break;
            }
        }
    }
    return samples;
}

}  // namespace qimo
