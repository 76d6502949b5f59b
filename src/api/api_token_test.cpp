#include "api/api_token.hpp"

#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qimo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(ApiToken, UnsetMeansOpenSetMeans401Envelope) {
    ApiSettings open;
    EXPECT_FALSE(checkApiToken(open, ""));

    ApiSettings closed;
    closed.tokens = {"s3cret"};
    EXPECT_FALSE(checkApiToken(closed, "Bearer s3cret"));
    std::optional<HttpResponse> refused = checkApiToken(closed, "Bearer wrong");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(refused->contentType, "application/json");
    EXPECT_EQ(refused->body, "{\"error\":\"未授权: 缺少或无效的访问令牌\",\"success\":false}\n");
    EXPECT_THAT(refused->body, Not(HasSubstr("s3cret")));
    ASSERT_EQ(refused->headers.size(), 1u);
    EXPECT_EQ(refused->headers[0].first, "WWW-Authenticate");
    EXPECT_EQ(refused->headers[0].second, "Bearer");
}

TEST(ApiToken, RouteGuardComesBeforeTheMethodRule) {
    ApiSettings settings;
    int reached = 0;
    auto inner = [&](const HttpRequest& request) -> HandlerOutcome {
        ++reached;
        return HttpResponse{request.method == "GET" ? 200 : 405, "text/plain", ""};
    };
    RouteTable open = requireApiToken(settings, {{"/api/goodsTemplate", inner}});
    EXPECT_EQ(std::get<HttpResponse>(dispatch(open, {"POST", "/api/goodsTemplate", ""})).status,
              405);

    settings.tokens = {"t0k"};
    RouteTable guarded = requireApiToken(settings, {{"/api/goodsTemplate", inner}});
    const std::tuple<const char*, const char*, const char*, int> cases[] = {
        {"POST", "/api/goodsTemplate", "", 401},  // no token: not even the method rule shows
        {"GET", "/api/goodsTemplate", "Bearer nope", 401},
        {"POST", "/api/goodsTemplate", "Bearer t0k", 405},
        {"GET", "/api/goodsTemplate", "Bearer t0k", 200},
        {"GET", "/elsewhere", "", 404},  // paths without a route answer as before
    };
    reached = 0;
    for (const auto& [method, path, authorization, status] : cases) {
        HttpRequest request{method, path, "", authorization};
        EXPECT_EQ(std::get<HttpResponse>(dispatch(guarded, request)).status, status)
            << method << " " << path << " " << authorization;
    }
    EXPECT_EQ(reached, 2);
}

}  // namespace
}  // namespace qimo
