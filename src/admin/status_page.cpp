#include "admin/status_page.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "base/json.hpp"
#include "proxy/health_verdict.hpp"

namespace qimo {

namespace {

// Records most recently checked first; equal times by host so the order is stable.
std::vector<const StatusProxyRecord*> newestFirst(const std::vector<StatusProxyRecord>& records) {
    std::vector<const StatusProxyRecord*> sorted;
    sorted.reserve(records.size());
    for (const StatusProxyRecord& record : records) sorted.push_back(&record);
    std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
        if (a->health.LastCheck != b->health.LastCheck)
            return a->health.LastCheck > b->health.LastCheck;
        return a->host < b->host;
    });
    return sorted;
}

// Whole seconds since the last check; a record written after `now` was taken counts as just now.
std::int64_t ageSeconds(const ProxyHealth& health, HealthClock::time_point now) {
    auto age = std::chrono::duration_cast<std::chrono::seconds>(now - health.LastCheck);
    return std::max<std::int64_t>(0, age.count());
}

double inMilliseconds(std::chrono::nanoseconds duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

std::uint64_t totalRequests(const std::vector<StatusRequestCount>& requests) {
    std::uint64_t total = 0;
    for (const StatusRequestCount& r : requests) total += r.count;
    return total;
}

constexpr std::string_view kStyle =
    "body{font-family:system-ui,sans-serif;margin:1rem;color:#222;background:#fafafa}"
    "h1{font-size:1.3rem;margin:0 0 .5rem}h2{font-size:1.1rem;margin:1.2rem 0 .4rem}"
    "dl{display:grid;grid-template-columns:max-content auto;gap:.2rem 1rem;margin:0}"
    "dt{font-weight:600}dd{margin:0}"
    ".scroll{overflow-x:auto;-webkit-overflow-scrolling:touch}"
    "table{border-collapse:collapse;font-size:.9rem;white-space:nowrap}"
    "th,td{border:1px solid #ccc;padding:.25rem .5rem;text-align:left}"
    "th{background:#eee}td.n{text-align:right;font-variant-numeric:tabular-nums}"
    ".healthy{color:#11691f}.unhealthy{color:#a50e0e;font-weight:600}.stale{color:#8a6100}";

}  // namespace

std::string escapeHtml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string formatUptime(std::chrono::seconds uptime) {
    std::int64_t s = std::max<std::int64_t>(0, uptime.count());
    const std::int64_t days = s / 86400, hours = s / 3600 % 24, minutes = s / 60 % 60,
                       seconds = s % 60;
    std::string out;
    if (days > 0) out += fmt::format("{}d ", days);
    if (days > 0 || hours > 0) out += fmt::format("{}h ", hours);
    if (days > 0 || hours > 0 || minutes > 0) out += fmt::format("{}m ", minutes);
    out += fmt::format("{}s", seconds);
    return out;
}

std::string renderStatusHtml(const StatusData& data) {
    std::string out;
    // About 250 bytes per registry row.
    out.reserve(4096 + data.proxies.size() * 256);
    auto it = std::back_inserter(out);
    fmt::format_to(it,
                   "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                   "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
                   "<meta http-equiv=\"refresh\" content=\"{}\">"
                   "<title>qimo-api status</title><style>{}</style></head><body>\n",
                   kStatusRefreshSeconds, kStyle);
    fmt::format_to(it,
                   "<h1>qimo-api</h1>\n<dl><dt>Version</dt><dd id=\"version\">{}</dd>"
                   "<dt>Uptime</dt><dd id=\"uptime\">{}</dd>"
                   "<dt>Requests in flight</dt><dd id=\"in-flight\">{}</dd>"
                   "<dt>Requests answered</dt><dd id=\"answered\">{}</dd></dl>\n",
                   escapeHtml(data.version), formatUptime(data.uptime), data.requestsInFlight,
                   totalRequests(data.requests));
    if (data.front) {
        fmt::format_to(it, "<p id=\"connections\">Connections: {} of {}{}</p>\n",
                       data.front->connections, data.front->maxConnections,
                       data.front->acceptPaused
                           ? " &mdash; <strong>paused at the cap</strong>: new clients wait"
                           : "");
    }

    out +=
        "<h2>Requests by endpoint and code</h2>\n<div class=\"scroll\"><table id=\"requests\">"
        "<thead><tr><th>Endpoint</th><th>Code</th><th>Count</th></tr></thead><tbody>\n";
    if (data.requests.empty()) out += "<tr><td colspan=\"3\">none yet</td></tr>\n";
    for (const StatusRequestCount& r : data.requests) {
        fmt::format_to(it, "<tr><td>{}</td><td class=\"n\">{}</td><td class=\"n\">{}</td></tr>\n",
                       escapeHtml(r.endpoint), r.code, r.count);
    }
    out += "</tbody></table></div>\n";

    if (data.isbnCache) {
        const StatusData::IsbnCache& cache = *data.isbnCache;
        fmt::format_to(
            it,
            "<h2>ISBN cache</h2>\n<dl id=\"isbn-cache\"><dt>Answers kept</dt><dd id=\"isbn-entries\">{}</dd>"
            "<dt>Hits</dt><dd id=\"isbn-hits\">{}</dd><dt>Misses</dt><dd id=\"isbn-misses\">{}</dd>"
            "<dt>Lookups shared</dt><dd id=\"isbn-coalesced\">{}</dd>"
            "<dt>Bytes held</dt><dd id=\"isbn-bytes\">{}</dd></dl>\n",
            cache.entries, cache.hits, cache.misses, cache.coalesced, cache.bytes);
    }

    HealthCounts counts = countVerdicts(data.proxies, data.now);
    fmt::format_to(it,
                   "<h2>Proxy health</h2>\n<p id=\"proxy-counts\">{} records: {} healthy, {} "
                   "unhealthy, {} stale (healthy, but checked {} s ago or more).</p>\n",
                   data.proxies.size(), counts.healthy, counts.unhealthy, counts.stale,
                   kHealthyFreshness.count());
    out +=
        "<div class=\"scroll\"><table id=\"proxies\"><thead><tr><th>Host</th><th>Verdict</th>"
        "<th>Successes</th><th>Failures</th><th>Last check</th><th>Response time</th></tr>"
        "</thead><tbody>\n";
    if (data.proxies.empty()) out += "<tr><td colspan=\"6\">no proxy checked yet</td></tr>\n";
    // Hosts come from proxy lists, which may hold any bytes: both forms show them as valid UTF-8.
    for (const StatusProxyRecord* record : newestFirst(data.proxies)) {
        std::string_view verdict = verdictLabel(verdictOf(record->health, data.now));
        fmt::format_to(it,
                       "<tr><td>{}</td><td class=\"{}\">{}</td><td class=\"n\">{}</td>"
                       "<td class=\"n\">{}</td><td class=\"n\">{} s ago</td>"
                       "<td class=\"n\">{:.1f} ms</td></tr>\n",
                       escapeHtml(sanitizeUtf8(record->host)), verdict, verdict,
                       record->health.SuccessCount, record->health.FailCount,
                       ageSeconds(record->health, data.now),
                       inMilliseconds(record->health.ResponseTime));
    }
    out += "</tbody></table></div>\n</body></html>\n";
    return out;
}

std::string renderStatusJson(const StatusData& data) {
    Json requests = Json::array();
    for (const StatusRequestCount& r : data.requests) {
        requests.push_back({{"endpoint", r.endpoint}, {"code", r.code}, {"count", r.count}});
    }
    Json proxies = Json::array();
    for (const StatusProxyRecord* record : newestFirst(data.proxies)) {
        const ProxyHealth& h = record->health;
        proxies.push_back({{"host", sanitizeUtf8(record->host)},
                           {"verdict", verdictLabel(verdictOf(h, data.now))},
                           {"successCount", h.SuccessCount},
                           {"failCount", h.FailCount},
                           {"lastCheckAgeSeconds", ageSeconds(h, data.now)},
                           {"responseTimeMs", inMilliseconds(h.ResponseTime)}});
    }
    HealthCounts counts = countVerdicts(data.proxies, data.now);
    Json document = {
        {"version", data.version},
        {"uptimeSeconds", data.uptime.count()},
        {"requestsInFlight", data.requestsInFlight},
        {"requests", std::move(requests)},
        {"proxyCounts",
         {{"healthy", counts.healthy}, {"unhealthy", counts.unhealthy}, {"stale", counts.stale}}},
        {"proxies", std::move(proxies)},
    };
    if (data.front) {
        document["connections"] = {{"open", data.front->connections},
                                   {"max", data.front->maxConnections},
                                   {"acceptPaused", data.front->acceptPaused}};
    }
    if (data.isbnCache) {
        document["isbnCache"] = {{"entries", data.isbnCache->entries},
                                 {"hits", data.isbnCache->hits},
                                 {"misses", data.isbnCache->misses},
                                 {"coalesced", data.isbnCache->coalesced},
                                 {"bytes", data.isbnCache->bytes}};
    }
    return writeJson(document) + "\n";
}

}  // namespace qimo
