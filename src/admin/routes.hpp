#pragma once

// The admin listener's routes: /healthz, /readyz, /metrics, /status, /status.json,
// /status/history.json and the page's own assets under /status/. Served by a second server on
// QIMO_ADMIN_ADDR, never on the public port. Every answer is cheap and made on the I/O thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "admin/status_history.hpp"
#include "admin/status_page.hpp"
#include "base/metrics.hpp"
#include "base/process_metrics.hpp"
#include "http/routes.hpp"
#include "http/server.hpp"

namespace qimo {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4";

// Where the answers come from; each is called per request. The status page shows what the
// service's parts count through these, filled by whoever assembles the process.
struct AdminSources {
    std::function<bool()> accepting;                               // false while draining
    std::function<std::vector<StatusProxyRecord>()> proxyRecords;  // the registry as it stands
    MetricsRegistry* metrics = nullptr;                            // what /metrics exposes
    std::function<FrontStats()> front = {};  // the public port's connections; none: not shown
    // The opt-in ISBN cache's figures now; none when the cache is off.
    std::function<StatusData::IsbnCache()> isbnCache = {};
    const ProcessMetrics* process = nullptr;  // version and start time
    // Finished requests by endpoint then code, and those in flight; none: none yet.
    std::function<std::vector<StatusRequestCount>()> requestCounts = {};
    std::function<std::int64_t()> requestsInFlight = {};
    // The last hour sampled from metrics; none: the page has no charts.
    const StatusHistory* history = nullptr;
    // The recent failed requests, most recent first, and each upstream peer's last failure.
    std::function<std::vector<StatusFailure>()> recentFailures = {};
    std::function<std::vector<StatusPeerFailure>()> peerFailures = {};
};

// The figures of the status page, taken now.
StatusData gatherStatus(const AdminSources& sources);

// The routes; unknown paths get the usual 404, and methods other than GET 405.
RouteTable adminRoutes(AdminSources sources);

}  // namespace qimo
