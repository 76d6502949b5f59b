#pragma once

// Finished outbound exchanges by peer and outcome: qimo_upstream_exchanges_total.

#include <array>
#include <string_view>

#include "base/metrics.hpp"

namespace qimo {

enum class Peer { seller, search, shop, proxyList };

std::string_view peerLabel(Peer peer);  // "seller", "search", "shop", "proxy_list"

// The outcome label of exchanges and of the proxy probes made of them: "ok" or "failed".
std::string_view outcomeLabel(bool ok);

class ExchangeMetrics {
  public:
    // Declares the family in registry with every peer's series, ok and failed.
    explicit ExchangeMetrics(MetricsRegistry& registry);

    // Safe from any thread.
    void exchangeFinished(Peer peer, bool ok) const;

  private:
    // [peer][ok]
    std::array<std::array<Counter, 2>, 4> exchanges_;
};

}  // namespace qimo
