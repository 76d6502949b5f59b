#include "admin/routes.hpp"

#include <memory>
#include <string>
#include <utility>

#include "proxy/health_verdict.hpp"

namespace qimo {

namespace {

HttpResponse plain(int status, std::string body) {
    return HttpResponse{status, std::string(kPlainTextContentType), std::move(body)};
}

// Wraps an answer so that only GET reaches it.
Handler getOnly(std::function<HttpResponse()> answer) {
    return [answer = std::move(answer)](const HttpRequest& request) -> HandlerOutcome {
        if (request.method != "GET") return plain(405, "method not allowed\n");
        return answer();
    };
}

}  // namespace

StatusData gatherStatus(const AdminSources& sources) {
    StatusData data;
    data.proxies = sources.proxyRecords();
    // Taken after the snapshot, so no record looks younger than zero.
    data.now = HealthClock::now();
    data.version = sources.metrics->version();
    data.uptime = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now() - sources.metrics->startTime());
    data.requests = sources.metrics->requestCounts();
    data.requestsInFlight = sources.metrics->requestsInFlight();
    if (sources.front) {
        const FrontCounts front = sources.front();
        data.front = StatusData::Front{front.connections, front.maxConnections, front.acceptPaused};
    }
    if (sources.isbnCache) {
        const Metrics::IsbnCacheCounts counts = sources.metrics->isbnCacheCounts();
        const IsbnCacheSize size = sources.isbnCache();
        data.isbnCache = StatusData::IsbnCache{size.entries, counts.hits, counts.misses,
                                               counts.coalesced, size.bytes};
    }
    return data;
}

RouteTable adminRoutes(AdminSources sources) {
    auto shared = std::make_shared<const AdminSources>(std::move(sources));
    return {
        {"/healthz", getOnly([] { return plain(200, "ok\n"); })},
        {"/readyz", getOnly([shared] {
             if (!shared->accepting()) return plain(503, "draining\n");
             // New clients would wait in the listen queue: a balancer should send them elsewhere.
             if (shared->front && shared->front().acceptPaused)
                 return plain(503, "paused: at the connection cap\n");
             return plain(200, "ready\n");
         })},
        {"/metrics", getOnly([shared] {
             std::vector<StatusProxyRecord> records = shared->proxyRecords();
             HealthCounts counts = countVerdicts(records, HealthClock::now());
             FrontCounts front = shared->front ? shared->front() : FrontCounts{};
             if (shared->drainElapsed) {
                 shared->metrics->setDrainSeconds(
                     std::chrono::duration<double>(shared->drainElapsed()).count());
             }
             const IsbnCacheSize isbn = shared->isbnCache ? shared->isbnCache() : IsbnCacheSize{};
             return HttpResponse{200, std::string(kMetricsContentType),
                                 shared->metrics->exposition(counts, front, isbn)};
         })},
        {"/status", getOnly([shared] {
             return HttpResponse{200, "text/html; charset=utf-8",
                                 renderStatusHtml(gatherStatus(*shared))};
         })},
        {"/status.json",
         getOnly([shared] { return jsonResponse(200, renderStatusJson(gatherStatus(*shared))); })},
    };
}

}  // namespace qimo
