#pragma once

// What a scrape says of the public port's connections, read from the server when the scrape
// asks: open now (qimo_http_connections), the cap (qimo_http_connections_max), whether accepting
// waits at the cap (qimo_http_accept_paused) and those the front closed early, by reason
// (qimo_http_connections_closed_total).

#include <functional>

#include "base/metrics.hpp"
#include "http/server.hpp"

namespace qimo {

class FrontMetrics {
  public:
    // Declares the families in registry; until watch, a scrape shows them at zero.
    explicit FrontMetrics(MetricsRegistry& registry);

    // From now on every scrape reads server's figures. server must outlive the registry's
    // scrapes. Once only.
    void watch(const HttpServer& server);
    // The same with the figures from read, called before each scrape (and only then).
    void watch(std::function<FrontStats()> read);

  private:
    MetricsRegistry& registry_;
    Gauge connections_;
    Gauge maxConnections_;
    Gauge acceptPaused_;
    // Closed early, by reason: totals the server keeps, caught up with at each scrape.
    struct Closed {
        Counter headerTimeouts;
        Counter idleTimeouts;
        Counter writeTimeouts;
        Counter shed;
    };
    Closed closed_;
};

}  // namespace qimo
