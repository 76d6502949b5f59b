#pragma once

// What the public port's server takes from the API: the handler over the service's routes, and
// the parts of its configuration that speak for the API.

#include "api/api_metrics.hpp"
#include "api/recent_failures.hpp"
#include "http/routes.hpp"
#include "http/server_config.hpp"

namespace qimo {

// The routes' handler with every request counted under its endpoint, and its failures kept in
// failures when given. metrics, routes and failures must outlive it.
Handler apiHandler(ApiMetrics& metrics, const RouteTable& routes,
                   RecentFailures* failures = nullptr);

// config with the API's own parts set: log lines labelled by endpoint, and the JSON envelope as
// the 500 answer to a handler that throws.
ServerConfig withApiAnswers(ServerConfig config);

}  // namespace qimo
