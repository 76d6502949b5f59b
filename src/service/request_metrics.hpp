#pragma once

// Counting the public port's requests: which endpoint, how long, with what status, and how many
// are in flight. Wraps the handler, so neither the server nor the endpoints know of metrics.

#include <string_view>

#include "base/metrics.hpp"
#include "service/http_types.hpp"

namespace qimo {

// The endpoint label of a request path: only the two endpoints' exact paths have their own.
Endpoint endpointOfPath(std::string_view path);

// The handler with every request counted from its arrival to its answer (deferred work
// included; work that throws counts as the 500 the server then answers). metrics must outlive it.
Handler countRequests(Metrics& metrics, Handler inner);

}  // namespace qimo
