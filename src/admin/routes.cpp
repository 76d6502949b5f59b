#include "admin/routes.hpp"

#include <memory>
#include <string>
#include <utility>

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
    if (sources.process != nullptr) {
        data.version = sources.process->version();
        data.uptime = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now() - sources.process->startTime());
    }
    if (sources.requestCounts) data.requests = sources.requestCounts();
    if (sources.requestsInFlight) data.requestsInFlight = sources.requestsInFlight();
    if (sources.front) {
        const FrontStats front = sources.front();
        data.front = StatusData::Front{front.connections, front.maxConnections, front.acceptPaused};
    }
    if (sources.isbnCache) data.isbnCache = sources.isbnCache();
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
        // Each part of the service reads what it shows into the registry as the scrape begins.
        {"/metrics", getOnly([shared] {
             return HttpResponse{200, std::string(kMetricsContentType),
                                 shared->metrics->exposition()};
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
