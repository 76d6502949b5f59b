#include "admin/listener.hpp"

#include <charconv>

namespace qimo {

Result<ListenAddress> parseListenAddress(std::string_view text) {
    auto bad = [&] {
        return fail("QIMO_ADMIN_ADDR: unusable value \"{}\": expected host:port", text);
    };
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return bad();
    std::string_view host = text.substr(0, colon), portText = text.substr(colon + 1);
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') return bad();
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return bad();  // an IPv6 address needs its brackets
    }
    unsigned port = 0;
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc() || end != portText.data() + portText.size() || port == 0 ||
        port > 65535) {
        return bad();
    }
    return ListenAddress{std::string(host), static_cast<std::uint16_t>(port)};
}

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
    auto server = HttpServer::listen(
        config, [&routes](const HttpRequest& request) { return dispatch(routes, request); });
    if (!server) return std::unexpected(server.error());
    (*server)->start();
    return server;
}

}  // namespace qimo
