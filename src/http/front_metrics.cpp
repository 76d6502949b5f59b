/*
 * Copies the figures of a server's front into the registry's series just before a scrape. The
 * constructor declares the families and keeps a handle to each series; watch then registers a hook
 * that reads one FrontStats and writes all the handles from it, so a scrape's figures come from
 * the same reading.
 */
#include "http/front_metrics.hpp"

#include <utility>

namespace qimo {

FrontMetrics::FrontMetrics(MetricsRegistry& registry)
    : registry_(registry),
      connections_(
          registry
              .gaugeFamily("qimo_http_connections", "Client connections open on the public port.")
              .add()),
      maxConnections_(
          registry.gaugeFamily("qimo_http_connections_max", "The public port's connection cap.")
              .add()),
      acceptPaused_(registry
                        .gaugeFamily("qimo_http_accept_paused",
                                     "1 while the public port is at its connection cap with "
                                     "nothing to close for room: new clients wait in the listen "
                                     "queue.")
                        .add()),
      closed_([&registry] {
          // The four reasons share one family, declared once here. Closed is filled by position,
          // so this order must match the order of its fields, or a total lands under another
          // reason.
          const CounterFamily family =
              registry.counterFamily("qimo_http_connections_closed_total",
                                     "Client connections the front closed early, by reason.");
          return Closed{
              family.add({{"reason", "header_timeout"}}), family.add({{"reason", "idle_timeout"}}),
              family.add({{"reason", "write_timeout"}}), family.add({{"reason", "shed"}})};
      }()) {}

void FrontMetrics::watch(const HttpServer& server) {
    watch([&server] { return server.frontStats(); });
}

void FrontMetrics::watch(std::function<FrontStats()> read) {
    // The hook keeps this, so the FrontMetrics object too must outlive the registry's scrapes.
    registry_.beforeScrape([read = std::move(read), this] {
        const FrontStats stats = read();
        connections_.set(static_cast<double>(stats.connections));
        maxConnections_.set(static_cast<double>(stats.maxConnections));
        acceptPaused_.set(stats.acceptPaused ? 1.0 : 0.0);
        // The figures are running totals, not increments: a total read as 1 and then as 3 leaves
        // the counter at 3, where adding would give 4.
        closed_.headerTimeouts.catchUpWith(stats.headerTimeouts);
        closed_.idleTimeouts.catchUpWith(stats.idleTimeouts);
        closed_.writeTimeouts.catchUpWith(stats.writeTimeouts);
        closed_.shed.catchUpWith(stats.shed);
    });
}

}  // namespace qimo
