#pragma once

// The admin listener's routes: /healthz, /readyz, /metrics, /status and /status.json. Served by a
// second server on QIMO_ADMIN_ADDR, never on the public port. Every answer is cheap and made on
// the I/O thread.

#include <chrono>
#include <functional>
#include <vector>

#include "admin/status_page.hpp"
#include "base/metrics.hpp"
#include "http/routes.hpp"

namespace qimo {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4";

// Where the answers come from; each is called per request.
struct AdminSources {
    std::function<bool()> accepting;                               // false while draining
    std::function<std::vector<StatusProxyRecord>()> proxyRecords;  // the registry as it stands
    Metrics* metrics = nullptr;
    std::function<FrontCounts()> front = {};  // the public port's connections; none: zeros
    // What the opt-in ISBN cache holds now; none when the cache is off.
    std::function<IsbnCacheSize()> isbnCache = {};
    // Time since the drain began, zero while serving; none: always zero.
    std::function<std::chrono::steady_clock::duration()> drainElapsed = {};
};

// The figures of the status page, taken now.
StatusData gatherStatus(const AdminSources& sources);

// The routes; unknown paths get the usual 404, and methods other than GET 405.
RouteTable adminRoutes(AdminSources sources);

}  // namespace qimo
