/*
 * Answers the admin paths: liveness, readiness, metrics, the status page as HTML and JSON, its
 * history and its assets. adminRoutes moves the sources into one shared object that the handlers
 * hold, and getOnly wraps each handler. gatherStatus collects a new StatusData per request for
 * both renderings. Readiness and the status page both ask notReadyReason, so they follow the same
 * rule.
 */
#include "admin/routes.hpp"

#include "admin/status_assets.hpp"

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
    // The method is checked before answer runs, so a refused request calls no source. The match is
    // exact: HEAD gets 405 too.
    return [answer = std::move(answer)](const HttpRequest& request) -> HandlerOutcome {
        if (request.method != "GET") return plain(405, "method not allowed\n");
        return answer();
    };
}

// The page and its assets allow nothing from elsewhere.
HttpResponse withPagePolicy(HttpResponse response) {
    response.headers.emplace_back("Content-Security-Policy",
                                  std::string(kStatusContentSecurityPolicy));
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    return response;
}

// Why the service is not ready, or empty when it is.
std::string notReadyReason(const AdminSources& sources) {
    // Draining is tested first and so is the reason given when both hold. accepting must be set:
    // unlike front, it is called without a test.
    if (!sources.accepting()) return "draining";
    // New clients would wait in the listen queue: a balancer should send them elsewhere.
    if (sources.front && sources.front().acceptPaused) return "paused: at the connection cap";
    return {};
}

}  // namespace

StatusData gatherStatus(const AdminSources& sources) {
    StatusData data;
    // Required like accepting; the optional sources further down are tested before use.
    data.proxies = sources.proxyRecords();
    // Taken after the snapshot, so no record looks younger than zero.
    data.now = HealthClock::now();
    if (sources.process != nullptr) {
        data.version = sources.process->version();
        data.startTime = sources.process->startTime();
        data.uptime = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now() - sources.process->startTime());
    }
    // ready follows from the reason, so the two cannot disagree within one answer.
    data.notReadyReason = notReadyReason(sources);
    data.ready = data.notReadyReason.empty();
    if (sources.history != nullptr) {
        data.history = true;
        data.serverErrorShare = sources.history->serverErrorShare(kServerErrorShareWindow);
    }
    if (sources.recentFailures) data.failures = sources.recentFailures();
    if (sources.peerFailures) data.peerFailures = sources.peerFailures();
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
    // One copy of the sources lives as long as a handler holds it. The objects behind its raw
    // pointers (metrics, process, history) are not owned and must outlive the routes.
    auto shared = std::make_shared<const AdminSources>(std::move(sources));
    RouteTable routes{
        {"/healthz", getOnly([] { return plain(200, "ok\n"); })},
        {"/readyz", getOnly([shared] {
             const std::string reason = notReadyReason(*shared);
             return reason.empty() ? plain(200, "ready\n") : plain(503, reason + "\n");
         })},
        // Each part of the service reads what it shows into the registry as the scrape begins.
        {"/metrics", getOnly([shared] {
             return HttpResponse{200, std::string(kMetricsContentType),
                                 shared->metrics->exposition()};
         })},
        {"/status", getOnly([shared] {
             return withPagePolicy(HttpResponse{200, "text/html; charset=utf-8",
                                                renderStatusHtml(gatherStatus(*shared))});
         })},
        {"/status.json",
         getOnly([shared] { return jsonResponse(200, renderStatusJson(gatherStatus(*shared))); })},
    };
    // Decided once, when the table is built: without a history the path has no route and gets the
    // 404.
    if (shared->history != nullptr) {
        routes.push_back(Route{"/status/history.json", getOnly([shared] {
                                   return jsonResponse(200, shared->history->json());
                               })});
    }
    for (const StatusAsset& asset : statusAssets()) {
        // Capturing by reference is sound because asset is an element of the static list in
        // statusAssets, not a loop copy.
        routes.push_back(Route{std::string(asset.path), getOnly([&asset] {
                                   HttpResponse response{200, std::string(asset.contentType),
                                                         std::string(asset.body)};
                                   // Browsers may reuse an asset for 300 s, so a page can run with
                                   // the previous script for up to five minutes after an upgrade.
                                   response.headers.emplace_back("Cache-Control", "max-age=300");
                                   return withPagePolicy(std::move(response));
                               })});
    }
    return routes;
}

}  // namespace qimo
