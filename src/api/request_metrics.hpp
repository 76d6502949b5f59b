#pragma once

// Counting the public port's requests: which endpoint, how long, with what status, and how many
// are in flight. Wraps the handler, so neither the server nor the endpoints know of metrics.

#include "api/api_metrics.hpp"
#include "http/types.hpp"

namespace qimo {

// The handler with every request counted, under its endpoint's label (endpointOfPath), from its
// arrival to its answer (deferred work included; work that throws counts as the 500 the server
// then answers, work cancelled because its client left as cancelled). metrics must outlive it.
Handler countRequests(ApiMetrics& metrics, Handler inner);

}  // namespace qimo
