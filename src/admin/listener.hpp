#pragma once

// The second server, for the admin routes, on QIMO_ADMIN_ADDR only (loopback by default): health
// checks, scrapes and the status page never share the public port.

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "http/routes.hpp"
#include "http/server.hpp"

namespace qimo {

struct ListenAddress {
    std::string host;  // a numeric address, IPv6 without brackets
    std::uint16_t port = 0;
};

// Connections the admin listener keeps open at once: scrapes, health checks and a status page.
inline constexpr std::size_t kAdminMaxConnections = 32;

// Binds the address and starts serving routes (which must outlive the server) on one I/O thread,
// with the same time limits as the public port. A host that is not a numeric address is refused
// here.
Result<std::unique_ptr<HttpServer>> startAdminListener(const ListenAddress& address,
                                                       const RouteTable& routes,
                                                       const FrontLimits& limits = {});

}  // namespace qimo
