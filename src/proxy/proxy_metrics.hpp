#pragma once

// What the proxy code counts: its probes by kind and outcome (qimo_proxy_probes_total), the health
// records by verdict read from the registry at each scrape (qimo_proxy_health_records), and the
// exchanges its probes and list fetches make, into the upstream family.

#include <array>
#include <string_view>

#include "base/metrics.hpp"
#include "proxy/health_registry.hpp"
#include "upstream/exchange_metrics.hpp"

namespace qimo {

enum class ProbeKind { gateway, listed };

std::string_view probeKindLabel(ProbeKind kind);  // "gateway", "listed"

class ProxyMetrics {
  public:
    // Declares both families in registry. exchanges and health must outlive the registry's
    // scrapes.
    ProxyMetrics(MetricsRegistry& registry, const ExchangeMetrics& exchanges,
                 const ProxyHealthRegistry& health);

    // Safe from any thread.
    void probeFinished(ProbeKind kind, bool ok) const;
    void exchangeFinished(Peer peer, bool ok) const { exchanges_.exchangeFinished(peer, ok); }
    void exchangeFinished(Peer peer, const ErrorList& errors) const {
        exchanges_.exchangeFinished(peer, errors);
    }
    const ExchangeMetrics& exchanges() const { return exchanges_; }

  private:
    const ExchangeMetrics& exchanges_;
    // [kind][ok]
    std::array<std::array<Counter, 2>, 2> probes_;
};

// The exchange counts behind metrics, for code that takes them alone; none without metrics.
inline const ExchangeMetrics* exchangeMetricsOf(const ProxyMetrics* metrics) {
    return metrics != nullptr ? &metrics->exchanges() : nullptr;
}

}  // namespace qimo
