/*
 * Joins the API to the HTTP server: one function wraps route dispatch in request counting, the
 * other fills in the server settings that depend on the API and leaves the rest of the config as
 * given.
 */
#include "api/public_port.hpp"

#include <string_view>
#include <utility>

#include "api/request_metrics.hpp"
#include "api/request_rules.hpp"
#include "api/routes.hpp"

namespace qimo {

Handler apiHandler(ApiMetrics& metrics, const RouteTable& routes, RecentFailures* failures) {
    return countRequests(
        metrics, [&routes](const HttpRequest& request) { return dispatch(routes, request); },
        failures);
}

ServerConfig withApiAnswers(ServerConfig config) {
    config.endpointLabel = [](std::string_view path) {
        return endpointLabel(endpointOfPath(path));
    };
    config.internalError = internalErrorResponse();
    return config;
}

}  // namespace qimo
