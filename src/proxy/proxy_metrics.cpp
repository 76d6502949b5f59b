/*
 * Registers the proxy code's metric families and feeds them in two ways. Probe counters are
 * pushed: a finished probe adds one to a series created in the constructor. Health gauges are
 * pulled: a hook run before a scrape recounts the registry's records, so nothing has to adjust a
 * gauge when a record changes or merely ages.
 */
#include "proxy/proxy_metrics.hpp"

#include <string>

#include "proxy/health_verdict.hpp"

namespace qimo {

namespace {

std::array<Counter, 2> probeKindSeries(const CounterFamily& family, ProbeKind kind) {
    const std::string kindName(probeKindLabel(kind));
    // Failed comes first and ok second because probeFinished picks the element with ok ? 1 : 0.
    return {family.add({{"kind", kindName}, {"outcome", std::string(outcomeLabel(false))}}),
            family.add({{"kind", kindName}, {"outcome", std::string(outcomeLabel(true))}})};
}

}  // namespace

std::string_view probeKindLabel(ProbeKind kind) {
    return kind == ProbeKind::gateway ? "gateway" : "listed";
}

ProxyMetrics::ProxyMetrics(MetricsRegistry& registry, const ExchangeMetrics& exchanges,
                           const ProxyHealthRegistry& health)
    : exchanges_(exchanges), probes_([&registry] {
          const CounterFamily family = registry.counterFamily(
              "qimo_proxy_probes_total", "Proxy probes by kind of proxy and outcome.");
          // Must follow the order of the ProbeKind enumerators, which serve as the index: a failed
          // listed probe lands in probes_[1][0].
          return std::array{probeKindSeries(family, ProbeKind::gateway),
                            probeKindSeries(family, ProbeKind::listed)};
      }()) {
    const GaugeFamily records = registry.gaugeFamily(
        "qimo_proxy_health_records", "Proxy health records by verdict at the time of the scrape.");
    const Gauge healthy = records.add({{"state", "healthy"}});
    const Gauge unhealthy = records.add({{"state", "unhealthy"}});
    const Gauge stale = records.add({{"state", "stale"}});
    // The gauges are copied in because they are locals of the constructor, while health is only
    // referenced. One snapshot and one clock reading serve all three, so they describe the same
    // moment.
    registry.beforeScrape([&health, healthy, unhealthy, stale] {
        const HealthCounts counts = countVerdicts(health.snapshot(), HealthClock::now());
        healthy.set(static_cast<double>(counts.healthy));
        unhealthy.set(static_cast<double>(counts.unhealthy));
        stale.set(static_cast<double>(counts.stale));
    });
}

void ProxyMetrics::probeFinished(ProbeKind kind, bool ok) const {
    probes_[static_cast<std::size_t>(kind)][ok ? 1 : 0].increment();
}

}  // namespace qimo
