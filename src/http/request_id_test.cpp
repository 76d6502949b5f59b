/*
 * Checks both sources of an id: a client's token comes back unchanged when sane, and is replaced
 * by a generated one otherwise. Generated ids are also checked for form and for repeats.
 */
#include "http/request_id.hpp"

#include <gtest/gtest.h>

#include <set>

namespace qimo {
namespace {

TEST(RequestId, OnlySaneTokensAreTakenFromTheClient) {
    const std::string longest(128, 'a');
    for (const std::string& sane : {std::string("abc-123_X.y"), std::string("0"), longest}) {
        EXPECT_TRUE(isSaneRequestId(sane)) << sane;
        EXPECT_EQ(requestIdFor(sane), sane);
    }
    // One case per rule: empty, 129 characters, a space, a line break that would start a new
    // header, then bytes outside the allowed set.
    for (const std::string& insane :
         {std::string(), longest + "a", std::string("a b"), std::string("a\r\nX-Evil: 1"),
          std::string("id;x"), std::string("ünïcode"), std::string("a/b")}) {
        EXPECT_FALSE(isSaneRequestId(insane)) << insane;
        const std::string replaced = requestIdFor(insane);
        EXPECT_NE(replaced, insane);
        EXPECT_TRUE(isSaneRequestId(replaced)) << replaced;
    }
}

TEST(RequestId, NewIdsAre32HexDigitsAndDiffer) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = newRequestId();
        ASSERT_EQ(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        seen.insert(id);
    }
    // The set drops duplicates, so a repeated id would leave it short.
    EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace qimo
