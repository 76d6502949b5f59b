/*
 * Fills a ServerConfig from the admin address and limits, listens, and starts the server only once
 * listening has succeeded.
 */
#include "admin/listener.hpp"

namespace qimo {

Result<std::unique_ptr<HttpServer>> startAdminListener(const ListenAddress& address,
                                                       const RouteTable& routes,
                                                       const FrontLimits& limits) {
    ServerConfig config;
    config.host = address.host;
    config.port = address.port;
    // Scrapes and page loads are few and cheap.
    config.ioThreads = 1;
    config.limits = limits;
    config.maxConnections = kAdminMaxConnections;
    // The handler captures routes by reference, so a temporary table would dangle as soon as this
    // function returns.
    auto server = HttpServer::listen(
        config, [&routes](const HttpRequest& request) { return dispatch(routes, request); });
    if (!server) return std::unexpected(server.error());
    (*server)->start();
    return server;
}

}  // namespace qimo
