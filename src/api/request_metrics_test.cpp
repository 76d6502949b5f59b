#include "api/request_metrics.hpp"

#include <stdexcept>
#include <variant>

#include <gtest/gtest.h>

#include "api/routes.hpp"
#include "support/run_sync.hpp"

namespace qimo {
namespace {

using testing::runSync;

DeferredWork answerWith(int status) { co_return HttpResponse{status, "application/json", "{}"}; }

DeferredWork throwing() {
    throw std::runtime_error("boom");
    co_return HttpResponse{};
}

std::uint64_t countOf(const ApiMetrics& metrics, Endpoint endpoint, int code) {
    for (const RequestCount& c : metrics.requestCounts()) {
        if (c.endpoint == endpoint && c.code == code) return c.count;
    }
    return 0;
}

TEST(RequestMetrics, EndpointFromExactPath) {
    const std::pair<const char*, Endpoint> cases[] = {
        {"/api/goodsTemplate", Endpoint::goodsTemplate},
        {"/api/outGetImageByIsbn", Endpoint::outGetImageByIsbn},
        {"/api/goodsTemplate/", Endpoint::other},
        {"/api/goodstemplate", Endpoint::other},
        {"/", Endpoint::other},
        {"/api/outGetImageByIsbn?isbn=1", Endpoint::other},
    };
    for (const auto& [path, endpoint] : cases) EXPECT_EQ(endpointOfPath(path), endpoint) << path;
}

TEST(RequestMetrics, ImmediateAnswerCountsAtOnce) {
    MetricsRegistry registry;
    ApiMetrics metrics(registry);
    Handler handler = countRequests(metrics, [](const HttpRequest&) -> HandlerOutcome {
        return HttpResponse{405, "application/json", "{}"};
    });
    handler(HttpRequest{"POST", "/api/goodsTemplate", ""});
    handler(HttpRequest{"GET", "/nowhere", ""});
    EXPECT_EQ(countOf(metrics, Endpoint::goodsTemplate, 405), 1u);
    EXPECT_EQ(countOf(metrics, Endpoint::other, 405), 1u);
    EXPECT_EQ(metrics.requestsInFlight(), 0);
}

TEST(RequestMetrics, DeferredWorkIsInFlightUntilItAnswers) {
    MetricsRegistry registry;
    ApiMetrics metrics(registry);
    Handler handler = countRequests(
        metrics, [](const HttpRequest&) -> HandlerOutcome { return answerWith(200); });
    HandlerOutcome outcome = handler(HttpRequest{"GET", "/api/outGetImageByIsbn", ""});
    ASSERT_TRUE(std::holds_alternative<DeferredWork>(outcome));
    EXPECT_EQ(metrics.requestsInFlight(), 1);
    EXPECT_EQ(countOf(metrics, Endpoint::outGetImageByIsbn, 200), 0u);

    HttpResponse response = runSync(std::move(std::get<DeferredWork>(outcome)));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(metrics.requestsInFlight(), 0);
    EXPECT_EQ(countOf(metrics, Endpoint::outGetImageByIsbn, 200), 1u);
    outcome = HandlerOutcome{};  // dropping the work afterwards counts nothing more
    EXPECT_EQ(countOf(metrics, Endpoint::outGetImageByIsbn, 500), 0u);
}

TEST(RequestMetrics, WorkThatThrowsCountsAs500) {
    MetricsRegistry registry;
    ApiMetrics metrics(registry);
    Handler handler =
        countRequests(metrics, [](const HttpRequest&) -> HandlerOutcome { return throwing(); });
    {
        HandlerOutcome outcome = handler(HttpRequest{"GET", "/api/goodsTemplate", ""});
        EXPECT_THROW(runSync(std::move(std::get<DeferredWork>(outcome))), std::runtime_error);
    }
    EXPECT_EQ(metrics.requestsInFlight(), 0);
    EXPECT_EQ(countOf(metrics, Endpoint::goodsTemplate, 500), 1u);
}

}  // namespace
}  // namespace qimo
