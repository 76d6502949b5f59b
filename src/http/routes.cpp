/*
 * Scans the table in order and runs the first handler whose path equals the request's, so an
 * earlier duplicate wins.
 */
#include "http/routes.hpp"

namespace qimo {

HttpResponse notFoundResponse() {
    return HttpResponse{404, std::string(kPlainTextContentType), "404 page not found\n"};
}

HandlerOutcome dispatch(const RouteTable& routes, const HttpRequest& request) {
    for (const Route& route : routes) {
        if (route.path == request.path) return route.handler(request);
    }
    return notFoundResponse();
}

}  // namespace qimo
