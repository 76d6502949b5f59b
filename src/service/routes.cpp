/*
 * Maps the service's paths to their handlers and runs the one that fits a request.
 */
#include "service/routes.hpp"

#include "service/goods_template_handler.hpp"
#include "service/isbn_handler.hpp"

namespace qimo {

RouteTable serviceRoutes(const ServiceContext& context) {
    // Each handler captures a copy of the context, so the caller's context object itself need not
    // stay; what it refers to must.
    return {
        {"/api/goodsTemplate",
         [context](const HttpRequest& request) {
             return getGoodsTemplateHandler(context, request);
         },
         Endpoint::goodsTemplate},
        {"/api/outGetImageByIsbn",
         [context](const HttpRequest& request) {
             return getOutGetImageByIsbnHandler(context, request);
         },
         Endpoint::outGetImageByIsbn},
    };
}

HttpResponse notFoundResponse() {
    return HttpResponse{404, "text/plain; charset=utf-8", "404 page not found\n"};
}

HandlerOutcome dispatch(const RouteTable& routes, const HttpRequest& request) {
    for (const Route& route : routes) {
        // The first equal path wins, and its outcome is passed on as it is, deferred work
        // included. "/api/goodsTemplate/" is a different path and falls through to the 404.
        if (route.path == request.path) return route.handler(request);
    }
    return notFoundResponse();
}

}  // namespace qimo
