#include "service/routes.hpp"

#include "service/goods_template_handler.hpp"
#include "service/isbn_handler.hpp"

namespace qimo {

RouteTable serviceRoutes(const Settings& settings) {
    const Settings* s = &settings;
    return {
        {"/api/goodsTemplate",
         [s](const HttpRequest& request) { return getGoodsTemplateHandler(*s, request); }},
        {"/api/outGetImageByIsbn",
         [s](const HttpRequest& request) { return getOutGetImageByIsbnHandler(*s, request); }},
    };
}

HttpResponse notFoundResponse() {
    return HttpResponse{404, "text/plain; charset=utf-8", "404 page not found\n"};
}

HandlerOutcome dispatch(const RouteTable& routes, const HttpRequest& request) {
    for (const Route& route : routes) {
        if (route.path == request.path) return route.handler(request);
    }
    return notFoundResponse();
}

}  // namespace qimo
