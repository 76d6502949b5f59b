#pragma once

// Counting the public port's requests: which endpoint, how long, with what status, and how many
// are in flight. Wraps the handler, so neither the server nor the endpoints know of metrics.

#include "api/api_metrics.hpp"
#include "api/recent_failures.hpp"
#include "http/handler.hpp"

namespace qimo {

// The handler with every request counted, under its endpoint's label (endpointOfPath), from its
// arrival to its answer (deferred work included; work that throws counts as the 500 the server
// then answers, work cancelled because its client left as cancelled). A 5xx answer or a cancelled
// request goes into failures too, when given. metrics and failures must outlive it.
Handler countRequests(ApiMetrics& metrics, Handler inner, RecentFailures* failures = nullptr);

}  // namespace qimo
