#pragma once

// The service's two endpoints: their routes, and the label their requests are counted under.

#include <string_view>

#include "api/api_metrics.hpp"
#include "api/service_context.hpp"
#include "http/routes.hpp"

namespace qimo {

// What the context refers to must outlive every answer the handlers produce.
RouteTable serviceRoutes(const ServiceContext& context);

// The endpoint label of a request path: the endpoint's for exactly its path, "other" for any
// other path.
Endpoint endpointOfPath(std::string_view path);

}  // namespace qimo
