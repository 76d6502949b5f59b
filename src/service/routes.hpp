#pragma once

// The route table: exact, case-sensitive paths, any method (the handlers enforce GET).

#include <string>
#include <vector>

#include "base/metrics.hpp"
#include "service/http_types.hpp"
#include "service/service_context.hpp"

namespace qimo {

struct Route {
    std::string path;
    Handler handler;
    Endpoint endpoint = Endpoint::other;  // the label its requests are counted under
};
using RouteTable = std::vector<Route>;

// The service's two endpoints. What the context refers to must outlive every answer the handlers
// produce.
RouteTable serviceRoutes(const ServiceContext& context);

// The plain-text answer for any path without a route.
HttpResponse notFoundResponse();

// Finds the route for request.path and runs its handler; the 404 answer when there is none.
HandlerOutcome dispatch(const RouteTable& routes, const HttpRequest& request);

}  // namespace qimo
