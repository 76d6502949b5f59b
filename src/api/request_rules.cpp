/*
 * Builds the JSON envelopes for a refused method and for a handler that threw.
 */
#include "api/request_rules.hpp"

#include "api/envelope.hpp"

namespace qimo {

std::optional<HttpResponse> checkGetOnly(const HttpRequest& request) {
    if (request.method == "GET") return std::nullopt;
    return jsonResponse(405, failureBody(kOnlyGetMessage));
}

HttpResponse internalErrorResponse() { return jsonResponse(500, failureBody("服务器内部错误")); }

}  // namespace qimo
