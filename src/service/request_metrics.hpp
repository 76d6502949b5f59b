#pragma once

// Counting the public port's requests: which endpoint, how long, with what status, and how many
// are in flight. Wraps the handler, so neither the server nor the endpoints know of metrics.

#include <string_view>

#include "base/metrics.hpp"
#include "service/http_types.hpp"
#include "service/routes.hpp"

namespace qimo {

// The endpoint label of a request path: the label of the route for exactly that path, "other"
// for a path without a route.
Endpoint endpointOfPath(const RouteTable& routes, std::string_view path);

// The handler with every request counted, under its route's label, from its arrival to its answer
// (deferred work included; work that throws counts as the 500 the server then answers, work
// cancelled because its client left as cancelled). metrics and routes must outlive it.
Handler countRequests(Metrics& metrics, const RouteTable& routes, Handler inner);

}  // namespace qimo
