/*
 * Checks the rules the endpoint handlers share: which methods pass, how a query parameter is
 * picked and decoded, and what the generic 500 answer says.
 */
#include "api/request_rules.hpp"

#include <gtest/gtest.h>

namespace qimo {
namespace {

TEST(RequestRules, OnlyExactlyGetPasses) {
    struct Case {
        const char* method;
        bool refused;
    };
    // The comparison is exact, so "get" and an empty method are refused like POST.
    Case cases[] = {{"GET", false}, {"POST", true},   {"PUT", true},     {"HEAD", true},
                    {"get", true},  {"DELETE", true}, {"OPTIONS", true}, {"", true}};
    for (const Case& c : cases) {
        auto refusal = checkGetOnly(HttpRequest{c.method, "/api/goodsTemplate", ""});
        ASSERT_EQ(refusal.has_value(), c.refused) << c.method;
        if (!refusal) continue;
        EXPECT_EQ(refusal->status, 405) << c.method;
        EXPECT_EQ(refusal->contentType, "application/json") << c.method;
        EXPECT_EQ(refusal->body, "{\"error\":\"只支持GET请求\",\"success\":false}\n") << c.method;
    }
}

TEST(RequestRules, QueryValueIsTheFirstOccurrenceOfTheExactName) {
    // The query holds itemid once and itemId twice: each spelling is a name of its own, the first
    // itemId wins with "1", and ITEMID, which is absent, gives "". In the token, %20 and + both
    // decode to a space, and the leading one stays.
    auto [itemId, lowerItemId, upperItemId, token] =
        queryParameters(HttpRequest{"GET", "/", "itemid=9&itemId=1&itemId=2&token=%20a+b"},
                        {"itemId", "itemid", "ITEMID", "token"});
    EXPECT_EQ(itemId, "1");
    EXPECT_EQ(lowerItemId, "9");
    EXPECT_EQ(upperItemId, "");
    EXPECT_EQ(token, " a b");  // decoded, not trimmed
}

TEST(RequestRules, InternalErrorIsAnEnvelopeWithoutDetails) {
    HttpResponse response = internalErrorResponse();
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.contentType, "application/json");
    EXPECT_EQ(response.body, "{\"error\":\"服务器内部错误\",\"success\":false}\n");
}

}  // namespace
}  // namespace qimo
