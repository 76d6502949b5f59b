/*
 * Binds the two endpoint paths to their handlers and maps the same path constants to metric
 * labels, so a route and its label cannot drift apart.
 */
#include "api/routes.hpp"

#include "api/goods_template_handler.hpp"
#include "api/isbn/handler.hpp"

namespace qimo {

namespace {

constexpr std::string_view kGoodsTemplatePath = "/api/goodsTemplate";
constexpr std::string_view kIsbnPath = "/api/outGetImageByIsbn";

}  // namespace

// Each lambda holds its own copy of the context, so the caller's object may end before the table
// does.
RouteTable serviceRoutes(const ServiceContext& context) {
    return {
        {std::string(kGoodsTemplatePath),
         [context](const HttpRequest& request) {
             return getGoodsTemplateHandler(context, request);
         }},
        {std::string(kIsbnPath),
         [context](const HttpRequest& request) {
             return getOutGetImageByIsbnHandler(context, request);
         }},
    };
}

Endpoint endpointOfPath(std::string_view path) {
    if (path == kGoodsTemplatePath) return Endpoint::goodsTemplate;
    if (path == kIsbnPath) return Endpoint::outGetImageByIsbn;
    return Endpoint::other;
}

}  // namespace qimo
