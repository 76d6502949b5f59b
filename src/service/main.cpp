// qimo-api: the process entry. Reads the settings, prepares the process-wide pieces before any
// thread exists, prints the banner and serves until SIGTERM or SIGINT has drained the server.

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/log.hpp"
#include "base/metrics.hpp"
#include "base/settings.hpp"
#include "proxy/health_registry.hpp"
#include "proxy/random_source.hpp"
#include "service/access.hpp"
#include "service/admin_listener.hpp"
#include "service/admin_routes.hpp"
#include "service/client_proxy_allow.hpp"
#include "service/http_server.hpp"
#include "service/request_metrics.hpp"
#include "service/routes.hpp"
#include "service/service_context.hpp"
#include "upstream/exchange.hpp"

namespace {

// Many idle keep-alive connections are normal for this server: allow as many descriptors as the
// hard limit permits.
void raiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    if (limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

// Requests in flight hold an exchange's heap state on the I/O threads; glibc's default of eight
// malloc arenas per core spreads them over many partly used arenas. With one arena per core the
// peak for 2,000 requests in flight was 200-220 MB instead of 225-240 MB here, wall time unchanged.
void limitMallocArenas() {
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    mallopt(M_ARENA_MAX, static_cast<int>(cores));
}

}  // namespace

int main() {
    qimo::Result<qimo::Settings> settings =
        qimo::loadSettings([](const char* name) { return std::getenv(name); });
    if (!settings) {
        std::fprintf(stderr, "qimo-api: invalid setting: %s\n", settings.error().text().c_str());
        return 2;
    }
    // The allow-list is read once here, so an unusable entry stops the start like any bad setting.
    qimo::Result<qimo::ProxyAllowList> proxyAllow = qimo::parseProxyAllowList(settings->clientProxyAllow);
    if (!proxyAllow) {
        std::fprintf(stderr, "qimo-api: invalid setting: %s\n", proxyAllow.error().text().c_str());
        return 2;
    }

    // A client that hangs up while we write must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    raiseOpenFileLimit();
    limitMallocArenas();
    // The HTTP client library and the shared trust store are set up before any thread exists.
    qimo::initExchange();
    // One registry and one random source for the whole process.
    qimo::ProxyHealthRegistry registry;
    qimo::RandomSource random;
    qimo::Metrics metrics(QIMO_VERSION);
    qimo::ServiceContext context{{*settings, registry, random, &metrics}, &*proxyAllow};

    qimo::stdoutLine("=== 栖墨商品模板API服务 ===");
    // The token check comes first, then the endpoint's own rules; the goods template checks the
    // client's proxy last, before it connects anywhere.
    qimo::RouteTable routes = qimo::requireApiToken(*settings, qimo::serviceRoutes(context));

    qimo::ServerConfig config;
    config.port = settings->port;
    config.shutdownGrace = settings->shutdownGrace;
    config.handleSignals = true;
    auto server = qimo::HttpServer::listen(
        config, qimo::countRequests(metrics, [&routes](const qimo::HttpRequest& request) {
            return qimo::dispatch(routes, request);
        }));
    if (!server) {
        qimo::stdoutLine("服务器启动失败: " + server.error().text());
        return 1;
    }

    qimo::HttpServer& publicServer = **server;
    qimo::RouteTable adminRoutes = qimo::adminRoutes(qimo::AdminSources{
        [&publicServer] { return !publicServer.draining(); },
        [&registry] { return registry.snapshot(); }, &metrics});
    std::unique_ptr<qimo::HttpServer> adminServer;
    if (!settings->adminAddr.empty()) {
        auto admin = qimo::startAdminListener(settings->adminAddr, adminRoutes);
        if (!admin) {
            qimo::stdoutLine("管理端口启动失败: " + admin.error().text());
            return 1;
        }
        adminServer = std::move(*admin);
    }

    qimo::DrainReport report = publicServer.serveForever();
    if (report.abandoned > 0) {
        // Abandoned work may still be inside the HTTP client: leave without running destructors
        // under it.
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(0);
    }
    return 0;
}
