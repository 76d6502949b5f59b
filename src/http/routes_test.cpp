/*
 * Sends requests through dispatch against a two-route table, one route answering at once and the
 * other through a coroutine. answerOf turns either outcome into a plain response, so a single loop
 * can check them all.
 */
#include "http/routes.hpp"

#include <gtest/gtest.h>

#include "support/run_sync.hpp"

namespace qimo {
namespace {

HttpResponse answerOf(HandlerOutcome outcome) {
    if (auto* immediate = std::get_if<HttpResponse>(&outcome)) return *immediate;
    // An awaitable can only be moved, so the work is taken out of the variant before it is run.
    return qimo::testing::runSync(std::move(std::get<DeferredWork>(outcome)));
}

DeferredWork answerTwo() { co_return HttpResponse{201, "", "two"}; }

TEST(Routes, ExactPathsOnlyAndThePlainNotFoundAnswerElsewhere) {
    // The first handler echoes the query, which shows that the request reaches it.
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
        // POST throughout: the table matches on the path alone, whatever the method.
        HttpResponse response = answerOf(dispatch(routes, HttpRequest{"POST", c.path, "q=1"}));
        EXPECT_EQ(response.status, c.status) << c.path;
        EXPECT_EQ(response.body, c.body) << c.path;
        if (c.status == 404) {
            EXPECT_EQ(response.contentType, "text/plain; charset=utf-8") << c.path;
        }
    }
}

}  // namespace
}  // namespace qimo
