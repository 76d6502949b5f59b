/*
 * Runs a table of targets through splitTarget and compares both parts, or the refusal, with what
 * is expected. The accepted rows cover the origin, absolute and asterisk forms; the refused ones
 * cover malformed escapes, a missing leading slash, an empty target and a missing host.
 */
#include "http/request_target.hpp"

#include <gtest/gtest.h>

namespace qimo {
namespace {

TEST(RequestTarget, SplitsPathAndRawQuery) {
    struct Case {
        const char* target;
        std::optional<RequestTarget> expected;
    };
    Case cases[] = {
        {"/api/goodsTemplate?token=a&itemId=1",
         RequestTarget{"/api/goodsTemplate", "token=a&itemId=1"}},
        {"/api/goodsTemplate", RequestTarget{"/api/goodsTemplate", ""}},
        {"/a?", RequestTarget{"/a", ""}},
        {"/a?b?c=%2", RequestTarget{"/a", "b?c=%2"}},  // the query stays raw
        {"/api/goods%54emplate", RequestTarget{"/api/goodsTemplate", ""}},
        {"/a%2fb", RequestTarget{"/a/b", ""}},
        {"http://example.test:80/api/x?y=1", RequestTarget{"/api/x", "y=1"}},
        {"HTTPS://example.test", RequestTarget{"/", ""}},
        {"http://example.test?q=1", RequestTarget{"/", "q=1"}},
        {"*", RequestTarget{"*", ""}},
        {"/bad%zz", std::nullopt},
        {"/cut%4", std::nullopt},
        {"/cut%", std::nullopt},
        {"api/goodsTemplate", std::nullopt},
        {"", std::nullopt},
        {"http:///nohost", std::nullopt},
    };
    for (const Case& c : cases) {
        auto got = splitTarget(c.target);
        // Stops the test on a mismatch, so that the dereferences below never meet an empty
        // optional on either side.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.target;
        // Both are empty here: the refusal was expected, and there are no parts to compare.
        if (!got) continue;
        EXPECT_EQ(got->path, c.expected->path) << c.target;
        EXPECT_EQ(got->query, c.expected->query) << c.target;
    }
}

}  // namespace
}  // namespace qimo
