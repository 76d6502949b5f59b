/*
 * Builds the JSON answers the endpoints share; they all pass through jsonResponse, so the content
 * type is set in one place.
 */
#include "service/request_rules.hpp"

#include "service/envelope.hpp"

namespace qimo {

HttpResponse jsonResponse(int status, std::string body) {
    return HttpResponse{status, std::string(kJsonContentType), std::move(body)};
}

std::optional<HttpResponse> checkGetOnly(const HttpRequest& request) {
    // An exact comparison: "get" and "HEAD" are refused as well. No value means the request may go
    // on.
    if (request.method == "GET") return std::nullopt;
    return jsonResponse(405, failureBody(kOnlyGetMessage));
}

HttpResponse internalErrorResponse() { return jsonResponse(500, failureBody("服务器内部错误")); }

}  // namespace qimo
