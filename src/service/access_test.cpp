/*
 * Exercises the token checks from the inside out: first the header comparison alone, then the
 * optional 401 answer, then whole route tables driven through dispatch. The route tests list
 * requests with the status each must get, which also shows whether the token check or the handler
 * behind it answered. A guard is fitted when its table is built, so the tokens have to be in the
 * settings before that call.
 */
#include "service/access.hpp"

#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/admin_routes.hpp"

namespace qimo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The refused headers each break one rule: a missing scheme, a different scheme, no token, or a
// token that is close to a configured one without being equal.
TEST(ApiToken, AcceptsOnlyABearerOfAConfiguredToken) {
    const std::vector<std::string> tokens{"alpha-123", "beta-4567890"};
    const std::pair<const char*, bool> cases[] = {
        {"Bearer alpha-123", true},
        {"Bearer beta-4567890", true},
        {"bearer alpha-123", true},    // the scheme is case-insensitive
        {"BEARER  alpha-123", true},   // extra blanks before the token
        {"Bearer alpha-12", false},    // a prefix of a token
        {"Bearer alpha-1234", false},  // a token plus more
        {"Bearer ALPHA-123", false},   // tokens are exact
        {"Bearer ", false},
        {"Bearer", false},
        {"", false},
        {"Basic alpha-123", false},
        {"alpha-123", false},
        {"Bearer alpha-123,beta-4567890", false},
    };
    for (const auto& [header, accepted] : cases) {
        EXPECT_EQ(bearerTokenAccepted(header, tokens), accepted) << '"' << header << '"';
    }
    // An empty configured token must not turn a header without a token into a valid one.
    EXPECT_FALSE(bearerTokenAccepted("Bearer ", {""}));
}

TEST(ApiToken, UnsetMeansOpenSetMeans401Envelope) {
    Settings open = defaultSettings();
    // An empty optional means the request may go on, so EXPECT_FALSE here asserts that it was let
    // through.
    EXPECT_FALSE(checkApiToken(open, ""));

    Settings closed = defaultSettings();
    closed.apiTokens = {"s3cret"};
    EXPECT_FALSE(checkApiToken(closed, "Bearer s3cret"));
    std::optional<HttpResponse> refused = checkApiToken(closed, "Bearer wrong");
    // Has to be an ASSERT: the lines below dereference the optional.
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(refused->contentType, "application/json");
    EXPECT_EQ(refused->body, "{\"error\":\"未授权: 缺少或无效的访问令牌\",\"success\":false}\n");
    EXPECT_THAT(refused->body, Not(HasSubstr("s3cret")));
    // Fixes the count at one before the first header is read by index.
    ASSERT_EQ(refused->headers.size(), 1u);
    EXPECT_EQ(refused->headers[0].first, "WWW-Authenticate");
    EXPECT_EQ(refused->headers[0].second, "Bearer");
}

TEST(ApiToken, RouteGuardComesBeforeTheMethodRule) {
    Settings settings = defaultSettings();
    int reached = 0;
    // Has a method rule of its own, 405 for anything but GET, so a 401 for a POST shows that the
    // guard answered before this handler ran.
    auto inner = [&](const HttpRequest& request) -> HandlerOutcome {
        ++reached;
        return HttpResponse{request.method == "GET" ? 200 : 405, "text/plain", ""};
    };
    RouteTable open = requireApiToken(settings, {{"/api/goodsTemplate", inner}});
    EXPECT_EQ(std::get<HttpResponse>(dispatch(open, {"POST", "/api/goodsTemplate", ""})).status,
              405);

    // Set before the table is built: requireApiToken returns the routes unwrapped while no token
    // is configured, as it did for the open table.
    settings.apiTokens = {"t0k"};
    RouteTable guarded = requireApiToken(settings, {{"/api/goodsTemplate", inner}});
    const std::tuple<const char*, const char*, const char*, int> cases[] = {
        {"POST", "/api/goodsTemplate", "", 401},  // no token: not even the method rule shows
        {"GET", "/api/goodsTemplate", "Bearer nope", 401},
        {"POST", "/api/goodsTemplate", "Bearer t0k", 405},
        {"GET", "/api/goodsTemplate", "Bearer t0k", 200},
        {"GET", "/elsewhere", "", 404},  // paths without a route answer as before
    };
    // The request to the open table has already counted one call.
    reached = 0;
    for (const auto& [method, path, authorization, status] : cases) {
        HttpRequest request{method, path, "", authorization};
        EXPECT_EQ(std::get<HttpResponse>(dispatch(guarded, request)).status, status)
            << method << " " << path << " " << authorization;
    }
    // Only the two requests with the right token get through, the POST answered 405 and the GET
    // answered 200; the 401s and the 404 never reach the handler.
    EXPECT_EQ(reached, 2);
}

// A kubelet's probe carries no token: with admin tokens set, the health and readiness answers stay
// open (GET or not, as without tokens) while the pages that show figures require one.
TEST(AdminToken, ProbesAreOpenAndEveryOtherPageNeedsTheToken) {
    Metrics metrics("1.0.0");
    // The routes read this flag through a reference, so changing it later affects a table that is
    // already built.
    bool accepting = true;
    auto routesWith = [&](const Settings& settings) {
        return requireAdminToken(
            settings,
            adminRoutes(AdminSources{[&] { return accepting; },
                                     [] { return std::vector<StatusProxyRecord>{}; }, &metrics}));
    };
    Settings settings = defaultSettings();
    settings.adminTokens = {"admin-token-0123456789"};
    const RouteTable guarded = routesWith(settings);
    auto status = [&](const char* method, const char* path, const char* authorization) {
        HandlerOutcome outcome = dispatch(guarded, HttpRequest{method, path, "", authorization});
        // std::get throws if the outcome is deferred work, so this also requires the admin pages
        // to answer at once.
        return std::get<HttpResponse>(outcome).status;
    };
    const std::tuple<const char*, const char*, const char*, int> cases[] = {
        {"GET", "/healthz", "", 200},
        {"GET", "/readyz", "", 200},
        {"GET", "/healthz", "Bearer wrong", 200},  // a stray header does not matter
        {"POST", "/healthz", "", 405},
        {"GET", "/metrics", "", 401},
        {"GET", "/status", "", 401},
        {"GET", "/status.json", "", 401},
        {"GET", "/metrics", "Bearer wrong", 401},
        {"POST", "/metrics", "", 401},  // no method rule before the token
        {"GET", "/metrics", "Bearer admin-token-0123456789", 200},
        {"GET", "/status.json", "Bearer admin-token-0123456789", 200},
        {"GET", "/elsewhere", "", 404},
    };
    for (const auto& [method, path, authorization, expected] : cases) {
        EXPECT_EQ(status(method, path, authorization), expected)
            << method << " " << path << " " << authorization;
    }
    // The open readiness answer still follows the drain.
    accepting = false;
    // Asked of the same guarded table without a token: the 503 comes from the readiness route
    // itself, where a guard would have given 401.
    EXPECT_EQ(status("GET", "/readyz", ""), 503);
    const HttpResponse refused =
        std::get<HttpResponse>(dispatch(guarded, HttpRequest{"GET", "/metrics", "", ""}));
    // Admin refusals are plain text, unlike the JSON envelope of the public API.
    EXPECT_EQ(refused.body, "unauthorized\n");
    EXPECT_THAT(refused.body, Not(HasSubstr("qimo_")));

    // Without admin tokens (loopback) nothing changes.
    const RouteTable open = routesWith(defaultSettings());
    EXPECT_EQ(std::get<HttpResponse>(dispatch(open, HttpRequest{"GET", "/metrics", "", ""})).status,
              200);
}

}  // namespace
}  // namespace qimo
