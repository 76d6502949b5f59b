/*
 * Checks the service's route table through dispatch: its paths and their order, that both
 * endpoints are really connected to a handler, and that paths match exactly.
 */
#include "api/routes.hpp"

#include <gtest/gtest.h>

#include "proxy/health_registry.hpp"
#include "proxy/random_source.hpp"

namespace qimo {
namespace {

TEST(Routes, ServiceTableHasTheTwoEndpointsAndTheyRefuseNonGet) {
    const MarketplaceSettings marketplace = defaultMarketplaceSettings();
    const ProxySettings proxies = defaultProxySettings();
    ProxyHealthRegistry registry;
    RandomSource random(1);
    RouteTable routes = serviceRoutes(ServiceContext{marketplace, proxies, registry, random});
    ASSERT_EQ(routes.size(), 2u);
    EXPECT_EQ(routes[0].path, "/api/goodsTemplate");
    EXPECT_EQ(routes[1].path, "/api/outGetImageByIsbn");
    for (const char* path : {"/api/goodsTemplate", "/api/outGetImageByIsbn"}) {
        // A 405 shows that the request reached an endpoint's handler, since a path with no route
        // gives 404. PUT is refused before any lookup, so default settings are enough here.
        HandlerOutcome outcome = dispatch(routes, HttpRequest{"PUT", path, ""});
        ASSERT_TRUE(std::holds_alternative<HttpResponse>(outcome)) << path;
        EXPECT_EQ(std::get<HttpResponse>(outcome).status, 405) << path;
        EXPECT_EQ(std::get<HttpResponse>(outcome).contentType, "application/json") << path;
    }
    // The trailing slash makes this a different path, so even a GET finds no route.
    HandlerOutcome slash = dispatch(routes, HttpRequest{"GET", "/api/goodsTemplate/", ""});
    ASSERT_TRUE(std::holds_alternative<HttpResponse>(slash));
    EXPECT_EQ(std::get<HttpResponse>(slash).status, 404);
}

}  // namespace
}  // namespace qimo
