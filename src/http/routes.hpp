#pragma once

// A route table: exact, case-sensitive paths, any method (a handler enforces its own).

#include <string>
#include <vector>

#include "http/handler.hpp"

namespace qimo {

struct Route {
    std::string path;
    Handler handler;
};
using RouteTable = std::vector<Route>;

// The plain-text answer for any path without a route.
HttpResponse notFoundResponse();

// Finds the route for request.path and runs its handler; the 404 answer when there is none.
HandlerOutcome dispatch(const RouteTable& routes, const HttpRequest& request);

}  // namespace qimo
