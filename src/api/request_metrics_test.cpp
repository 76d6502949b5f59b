/*
 * Checks how requests are counted and how failures are kept, using small inner handlers in place
 * of the real endpoints. A handler wrapped by countRequests either answers at once, and is counted
 * before the call returns, or returns work that is counted when runSync has run it. The later
 * tests use RecentFailures and answerErrorText on their own, without a handler.
 */
#include "api/request_metrics.hpp"

#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "api/routes.hpp"
#include "support/run_sync.hpp"

namespace qimo {
namespace {

using testing::runSync;

DeferredWork answerWith(int status) { co_return HttpResponse{status, "application/json", "{}"}; }

// The co_return is never reached but makes this a coroutine. Without it the exception would leave
// the inner handler's call instead of the running work, and the deferred path would go untested.
DeferredWork throwing() {
    throw std::runtime_error("boom");
    co_return HttpResponse{};
}

// An endpoint and status that were never counted together give 0, so tests can also assert that
// nothing was recorded.
std::uint64_t countOf(const ApiMetrics& metrics, Endpoint endpoint, int code) {
    for (const RequestCount& c : metrics.requestCounts()) {
        if (c.endpoint == endpoint && c.code == code) return c.count;
    }
    return 0;
}

TEST(RequestMetrics, EndpointFromExactPath) {
    // Paths are compared whole, so a trailing slash, another letter case or a query left in the
    // path each lead to "other".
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
    // Both requests got a 405, so the endpoint label alone separates the two counts.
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
    // The request counts as started when the handler is called, before its work has run at all.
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
        // The inner scope destroys the outcome before the counts are read. For work that throws,
        // the 500 is recorded by RequestCounting's destructor, so nothing may still hold that
        // object.
        HandlerOutcome outcome = handler(HttpRequest{"GET", "/api/goodsTemplate", ""});
        EXPECT_THROW(runSync(std::move(std::get<DeferredWork>(outcome))), std::runtime_error);
    }
    EXPECT_EQ(metrics.requestsInFlight(), 0);
    EXPECT_EQ(countOf(metrics, Endpoint::goodsTemplate, 500), 1u);
}

// A 5xx answer, made at once or by deferred work, and work that throws are kept with the request's
// id and the envelope's error text; other answers are not failures.
TEST(RequestMetrics, FailuresAreKeptWithTheirIdAndText) {
    MetricsRegistry registry;
    ApiMetrics metrics(registry);
    RecentFailures failures;
    Handler handler = countRequests(
        metrics,
        [](const HttpRequest& request) -> HandlerOutcome {
            // The query picks the kind of answer: "now" fails at once, "later" fails in deferred
            // work, "throw" gives no answer, and the rest are a 400 or a 200.
            if (request.query == "now")
                return HttpResponse{502, "application/json",
                                    R"({"error":"请求失败: [refused]","success":false})"
                                    "\n"};
            if (request.query == "later") return answerWith(500);
            if (request.query == "throw") return throwing();
            return HttpResponse{request.query == "bad" ? 400 : 200, "application/json", "{}"};
        },
        &failures);
    auto request = [](const char* query, const char* id) {
        HttpRequest r{"GET", "/api/goodsTemplate", query};
        r.tag.id = id;
        return r;
    };
    handler(request("", "ok-1"));
    handler(request("bad", "bad-1"));
    handler(request("now", "now-1"));
    // The request is a temporary that is gone after this statement, while its work runs in the
    // next one. The id still reaches the failure list because countRequests calls keepRequestId
    // before it hands the work back.
    HandlerOutcome later = handler(request("later", "later-1"));
    runSync(std::move(std::get<DeferredWork>(later)));
    HandlerOutcome thrown = handler(request("throw", "throw-1"));
    EXPECT_THROW(runSync(std::move(std::get<DeferredWork>(thrown))), std::runtime_error);
    // Drops the outcome so that the throwing request's count has ended before the list is read.
    thrown = HandlerOutcome{};

    const std::vector<RecentFailure> kept = failures.newestFirst();
    // Five requests leave three entries: the 200 and the 400 are below 500 and are not remembered.
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].requestId, "throw-1");
    EXPECT_EQ(kept[0].status, 500);
    // The text comes from internalErrorResponse, so the exception's own "boom" does not appear.
    EXPECT_EQ(kept[0].error, "服务器内部错误");
    EXPECT_EQ(kept[1].requestId, "later-1");
    EXPECT_EQ(kept[1].error, "{}");  // no envelope: the body itself
    EXPECT_EQ(kept[2].requestId, "now-1");
    EXPECT_EQ(kept[2].status, 502);
    EXPECT_EQ(kept[2].endpoint, Endpoint::goodsTemplate);
    EXPECT_EQ(kept[2].error, "请求失败: [refused]");
}

// The ring keeps the last kCapacity failures, most recent first, and cuts long texts.
TEST(RecentFailures, RingKeepsTheLastOnes) {
    RecentFailures failures;
    EXPECT_TRUE(failures.newestFirst().empty());
    // Records 105 failures, id-0 to id-104, into 100 slots. The last five overwrite id-0 to id-4,
    // which leaves id-104 as the newest and id-5 as the oldest.
    for (std::size_t i = 0; i < RecentFailures::kCapacity + 5; ++i) {
        failures.record(RecentFailure{{},
                                      Endpoint::other,
                                      500,
                                      "id-" + std::to_string(i),
                                      std::string(RecentFailures::kErrorLimit + 10, 'e')});
    }
    const std::vector<RecentFailure> kept = failures.newestFirst();
    ASSERT_EQ(kept.size(), RecentFailures::kCapacity);
    EXPECT_EQ(kept.front().requestId, "id-" + std::to_string(RecentFailures::kCapacity + 4));
    EXPECT_EQ(kept.back().requestId, "id-5");
    // Each text was 410 one-byte characters, so the cut falls exactly on the limit of 400.
    EXPECT_EQ(kept.front().error.size(), RecentFailures::kErrorLimit);
}

TEST(RecentFailures, ErrorTextOfAnAnswer) {
    // A string "error" member is taken out of its envelope. An object without one, or with a
    // number there, comes back whole, and a body that is not JSON loses its trailing newline.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"error":"HTTP错误: 403 - Forbidden","success":false})", "HTTP错误: 403 - Forbidden"},
        {R"({"success":false})", R"({"success":false})"},
        {"upstream down\n", "upstream down"},
        {"", ""},
        {R"({"error":42})", R"({"error":42})"},
    };
    for (const auto& [body, text] : cases) EXPECT_EQ(answerErrorText(body), text) << body;
}

}  // namespace
}  // namespace qimo
