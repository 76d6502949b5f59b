/*
 * Checks path matching in dispatch on a small table made here, then the real table from
 * serviceRoutes. A handler may answer at once or with deferred work, so answerOf brings both kinds
 * to a plain response for the first test. The second test looks at the outcome directly, because
 * there it matters that refusals are immediate.
 */
#include "service/routes.hpp"

#include <gtest/gtest.h>

#include "proxy/health_registry.hpp"
#include "proxy/random_source.hpp"
#include "support/run_sync.hpp"

namespace qimo {
namespace {

HttpResponse answerOf(HandlerOutcome outcome) {
    // get_if gives null when the outcome holds deferred work, which is then moved out and run to
    // its end.
    if (auto* immediate = std::get_if<HttpResponse>(&outcome)) return *immediate;
    return qimo::testing::runSync(std::move(std::get<DeferredWork>(outcome)));
}

// A coroutine, so "/two" takes the deferred path through dispatch; its status 201 differs from the
// 200 of "/one".
DeferredWork answerTwo() { co_return HttpResponse{201, "", "two"}; }

TEST(Routes, ExactPathsOnlyAndThePlainNotFoundAnswerElsewhere) {
    RouteTable routes = {
        {"/one",
         [](const HttpRequest& r) { return HttpResponse{200, "text/plain", "one " + r.query}; }},
        {"/two", [](const HttpRequest&) -> HandlerOutcome { return answerTwo(); }},
    };
    struct Case {
        const char* path;
        int status;
        std::string body;
    };
    Case cases[] = {
        {"/one", 200, "one q=1"},
        {"/two", 201, "two"},
        {"/one/", 404, "404 page not found\n"},
        {"/One", 404, "404 page not found\n"},
        {"/", 404, "404 page not found\n"},
        {"/one/x", 404, "404 page not found\n"},
    };
    for (const Case& c : cases) {
        // POST is used on purpose with routes that do not look at the method: dispatch itself must
        // not refuse it.
        HttpResponse response = answerOf(dispatch(routes, HttpRequest{"POST", c.path, "q=1"}));
        EXPECT_EQ(response.status, c.status) << c.path;
        EXPECT_EQ(response.body, c.body) << c.path;
        if (c.status == 404) {
            EXPECT_EQ(response.contentType, "text/plain; charset=utf-8") << c.path;
        }
    }
}

TEST(Routes, ServiceTableHasTheTwoEndpointsAndTheyRefuseNonGet) {
    Settings settings = defaultSettings();
    ProxyHealthRegistry registry;
    RandomSource random(1);
    RouteTable routes = serviceRoutes(ServiceContext{settings, registry, random});
    // Stops the test before the indexing below if the table is shorter.
    ASSERT_EQ(routes.size(), 2u);
    EXPECT_EQ(routes[0].path, "/api/goodsTemplate");
    EXPECT_EQ(routes[1].path, "/api/outGetImageByIsbn");
    for (const char* path : {"/api/goodsTemplate", "/api/outGetImageByIsbn"}) {
        HandlerOutcome outcome = dispatch(routes, HttpRequest{"PUT", path, ""});
        // The refusal must be a ready response: the method is checked before any proxy or
        // marketplace work is created.
        ASSERT_TRUE(std::holds_alternative<HttpResponse>(outcome)) << path;
        EXPECT_EQ(std::get<HttpResponse>(outcome).status, 405) << path;
        EXPECT_EQ(std::get<HttpResponse>(outcome).contentType, "application/json") << path;
    }
    HandlerOutcome slash = dispatch(routes, HttpRequest{"GET", "/api/goodsTemplate/", ""});
    ASSERT_TRUE(std::holds_alternative<HttpResponse>(slash));
    EXPECT_EQ(std::get<HttpResponse>(slash).status, 404);
}

}  // namespace
}  // namespace qimo
