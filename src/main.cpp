// qimo-api: the process entry. Reads the settings, prepares the process-wide pieces before any
// thread exists, prints the banner and serves until SIGTERM or SIGINT has drained the server.

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/crypto.h>

#include "admin/admin_token.hpp"
#include "admin/listener.hpp"
#include "admin/routes.hpp"
#include "admin/status_history.hpp"
#include "api/api_metrics.hpp"
#include "api/api_token.hpp"
#include "api/isbn/cache.hpp"
#include "api/isbn/cache_metrics.hpp"
#include "api/isbn/flights.hpp"
#include "api/public_port.hpp"
#include "api/recent_failures.hpp"
#include "api/routes.hpp"
#include "api/service_context.hpp"
#include "base/descriptor_budget.hpp"
#include "base/log.hpp"
#include "base/log_metrics.hpp"
#include "base/metrics.hpp"
#include "base/process_metrics.hpp"
#include "client/exchange.hpp"
#include "client/name_resolver.hpp"
#include "client/trust_store.hpp"
#include "http/drain_metrics.hpp"
#include "http/front_metrics.hpp"
#include "http/open_file_plan.hpp"
#include "http/server.hpp"
#include "proxy/health_registry.hpp"
#include "proxy/proxy_metrics.hpp"
#include "proxy/random_source.hpp"
#include "service/service_settings.hpp"
#include "upstream/exchange_metrics.hpp"

namespace {

// Lines still queued when the process ends get this long to be written; a reader that does not
// read by then loses them rather than keep the process from ending.
constexpr std::chrono::seconds kLogFlushLimit{5};

// What the status page shows of the ISBN cache: nothing when it is off.
std::function<qimo::StatusData::IsbnCache()> isbnCacheFigures(
    const std::optional<qimo::IsbnCache>& cache, const qimo::IsbnCacheMetrics& metrics) {
    if (!cache) return {};
    return [&cache, &metrics] {
        const qimo::IsbnCache::Usage usage = cache->usage();
        const qimo::IsbnCacheMetrics::Counts counts = metrics.counts();
        return qimo::StatusData::IsbnCache{usage.entries, counts.hits, counts.misses,
                                           counts.coalesced, usage.bytes};
    };
}

// The status page's rows of the API's request counts, by endpoint label.
std::vector<qimo::StatusRequestCount> statusRequestCounts(const qimo::ApiMetrics& metrics) {
    std::vector<qimo::StatusRequestCount> rows;
    for (const qimo::RequestCount& count : metrics.requestCounts()) {
        rows.push_back({std::string(qimo::endpointLabel(count.endpoint)), count.code, count.count});
    }
    return rows;
}

// The status page's list of failed requests, most recent first.
std::vector<qimo::StatusFailure> statusFailures(const qimo::RecentFailures& failures) {
    std::vector<qimo::StatusFailure> rows;
    for (qimo::RecentFailure& f : failures.newestFirst()) {
        rows.push_back({f.time, std::string(qimo::endpointLabel(f.endpoint)), f.status,
                        std::move(f.requestId), std::move(f.error)});
    }
    return rows;
}

// Each upstream peer's last failed exchange, by its label.
std::vector<qimo::StatusPeerFailure> statusPeerFailures(const qimo::ExchangeMetrics& exchanges) {
    std::vector<qimo::StatusPeerFailure> rows;
    for (qimo::ExchangeMetrics::LastFailure& f : exchanges.lastFailures()) {
        rows.push_back({std::string(qimo::peerLabel(f.peer)), f.time, std::move(f.text)});
    }
    return rows;
}

// Requests in flight hold an exchange's heap state on the I/O threads; glibc's default of eight
// malloc arenas per core spreads them over many partly used arenas, which raises the peak for the
// same work (bench/inflight.sh shows it). Fewer arenas than threads is worse: a thread keeps the
// arena it was given, so two I/O threads may share one and queue on its lock for every
// allocation, and a TLS handshake makes thousands (OpenSSL 3.0 builds its decoders afresh for
// each certificate). One arena per thread: the I/O threads (one per core), main, the log writer,
// the admin listener and the status sampler.
void limitMallocArenas() {
    constexpr unsigned kOtherThreads = 4;
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // NOLINTNEXTLINE(concurrency-mt-unsafe): called in main before any thread exists.
    mallopt(M_ARENA_MAX, static_cast<int>(cores + kOtherThreads));
}

}  // namespace

int main() {
    // Work that outlives the drain may still use OpenSSL while the process exits: its tables are
    // left for the exit to reclaim, not freed under it.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    // Every room's settings, read once before any thread exists.
    const qimo::Result<qimo::ServiceSettings> settings = qimo::loadServiceSettings(
        // NOLINTNEXTLINE(concurrency-mt-unsafe): read in main before any thread exists.
        qimo::Environment([](const char* name) { return std::getenv(name); }));
    if (!settings) {
        std::fprintf(stderr, "qimo-api: invalid setting: %s\n", settings.error().text().c_str());
        return 2;
    }

    qimo::Result<qimo::OpenFilePlan> plan =
        qimo::planOpenFiles(qimo::raiseOpenFileLimit(), settings->front.maxConnections,
                            qimo::resolverDescriptorShare());
    if (!plan) {
        std::fprintf(stderr, "qimo-api: invalid setting: %s\n", plan.error().text().c_str());
        return 2;
    }

    // Client connections and upstream sockets draw on one budget from here on; the resolver's
    // descriptors are off it, so an exchange leases only its socket.
    qimo::processDescriptors().setCapacity(plan->descriptors);

    // A client that hangs up while we write must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    limitMallocArenas();
    // The shared trust store and the first TLS context are built before any thread exists.
    qimo::initTrustStore(settings->trustStore);
    qimo::initExchange();
    // From here on no log line waits for whatever reads standard error.
    qimo::setLogFormat(settings->logFormat);
    qimo::startLogWriter();
    const auto startTime = std::chrono::system_clock::now();
    // One registry and one random source for the whole process.
    qimo::ProxyHealthRegistry registry;
    qimo::RandomSource random;
    // The ISBN cache and the sharing of lookups under way come together, only when asked for.
    std::optional<qimo::IsbnCache> isbnCache;
    qimo::IsbnFlights isbnFlights;
    if (settings->isbnCache.enabled()) {
        isbnCache.emplace(settings->isbnCache.entries, settings->isbnCache.bytes);
    }
    // One metrics registry; each part declares its own families in it, in the order a scrape has
    // always listed them.
    qimo::MetricsRegistry metrics;
    qimo::ApiMetrics apiMetrics(metrics);
    qimo::FrontMetrics frontMetrics(metrics);
    qimo::exposeLogMetrics(metrics);
    qimo::IsbnCacheMetrics isbnMetrics(metrics, isbnCache ? &*isbnCache : nullptr);
    qimo::ExchangeMetrics exchangeMetrics(metrics);
    qimo::ProxyMetrics proxyMetrics(metrics, exchangeMetrics, registry);
    // The last failed requests, for the status page.
    qimo::RecentFailures recentFailures;
    qimo::ServiceContext context{
        {settings->marketplace, settings->proxies, registry, random, &proxyMetrics},
        &settings->api.clientProxyAllow};
    context.isbnCacheSettings = settings->isbnCache;
    context.isbnMetrics = &isbnMetrics;
    if (isbnCache) {
        context.isbnCache = &*isbnCache;
        context.isbnFlights = &isbnFlights;
    }

    qimo::stdoutLine("=== 栖墨商品模板API服务 ===");
    // How many, never which: the tokens are secrets.
    if (!settings->api.tokens.empty())
        qimo::logf("已加载 {} 个访问令牌 (QIMO_API_TOKENS)", settings->api.tokens.size());
    if (!settings->admin.tokens.empty()) {
        qimo::logf("已加载 {} 个管理端口令牌 (QIMO_ADMIN_TOKENS)", settings->admin.tokens.size());
    }
    // The token check comes first, then the endpoint's own rules; the goods template checks the
    // client's proxy last, before it connects anywhere.
    qimo::RouteTable routes = qimo::requireApiToken(settings->api, qimo::serviceRoutes(context));

    qimo::ServerConfig config;
    config.host = settings->front.listenAddr;
    config.port = settings->front.port;
    config.shutdownGrace = settings->front.shutdownGrace;
    config.handleSignals = true;
    config.limits = settings->front.limits;
    config.maxConnections = plan->maxConnections;
    config.descriptors = &qimo::processDescriptors();
    auto server = qimo::HttpServer::listen(qimo::withApiAnswers(config),
                                           qimo::apiHandler(apiMetrics, routes, &recentFailures));
    if (!server) {
        qimo::stdoutLine("服务器启动失败: " + server.error().text());
        qimo::stopLogWriter(kLogFlushLimit);
        return 1;
    }

    qimo::HttpServer& publicServer = **server;
    frontMetrics.watch(publicServer);
    qimo::exposeDrainMetrics(metrics, publicServer);
    const qimo::ProcessMetrics process(metrics, QIMO_VERSION, startTime);
    // The status page's last hour, sampled from the registry while the admin listener is on.
    qimo::StatusHistory history(settings->admin.historyInterval, isbnCache.has_value());
    qimo::RouteTable adminRoutes = qimo::requireAdminToken(
        settings->admin, qimo::adminRoutes(qimo::AdminSources{
                             [&publicServer] { return !publicServer.draining(); },
                             [&registry] { return registry.snapshot(); }, &metrics,
                             [&publicServer] { return publicServer.frontStats(); },
                             isbnCacheFigures(isbnCache, isbnMetrics), &process,
                             [&apiMetrics] { return statusRequestCounts(apiMetrics); },
                             [&apiMetrics] { return apiMetrics.requestsInFlight(); }, &history,
                             [&recentFailures] { return statusFailures(recentFailures); },
                             [&exchangeMetrics] { return statusPeerFailures(exchangeMetrics); }}));
    std::unique_ptr<qimo::HttpServer> adminServer;
    std::optional<qimo::HistorySampler> sampler;
    if (const std::optional<qimo::ListenAddress>& address = settings->admin.address) {
        auto admin = qimo::startAdminListener(*address, adminRoutes, settings->front.limits);
        if (!admin) {
            qimo::stdoutLine("管理端口启动失败: " + admin.error().text());
            qimo::stopLogWriter(kLogFlushLimit);
            return 1;
        }
        adminServer = std::move(*admin);
        sampler.emplace(metrics, history);
    }

    qimo::DrainReport report = publicServer.serveForever();
    qimo::stopLogWriter(kLogFlushLimit);
    if (report.abandoned > 0) {
        // Abandoned work may still be inside the HTTP client: leave without running destructors
        // under it.
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(0);
    }
    return 0;
}
