/*
 * Feeds fixed strings to the query functions and compares exact results, including which pairs are
 * dropped, how repeated names are ordered and which bytes are escaped.
 */
#include "base/query.hpp"

#include <gtest/gtest.h>

namespace qimo {
namespace {

TEST(ParseQuery, DecodesAndDropsBrokenPairs) {
    // Three pairs are dropped: %zz has no hex digits, "d;e=2" holds a semicolon and %4 is cut
    // short. The bare f stays with an empty value, and the second a is kept in its place.
    auto pairs = parseQuery("a=1&&b=x+y%21&c=%zz&d;e=2&f&g=%4&h=%E4%B8%AD&a=2");
    QueryPairs expected = {{"a", "1"}, {"b", "x y!"}, {"f", ""}, {"h", "中"}, {"a", "2"}};
    EXPECT_EQ(pairs, expected);
}

TEST(QueryValue, FirstOccurrenceExactName) {
    auto pairs = parseQuery("itemid=1&itemId=2&itemId=3");
    EXPECT_EQ(queryValue(pairs, "itemId"), "2");
    EXPECT_EQ(queryValue(pairs, "ITEMID"), "");
    EXPECT_EQ(queryValue(pairs, "token"), "");
}

TEST(ReencodeQuery, SortsByNameAndFormEncodes) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"itemId=5&isClone=1&v=9", "isClone=1&itemId=5&v=9"},
        {"dataType=0&keyword=978&page=1&size=10&sortType=7&actionPath=quality,sortType&quality=85~"
         "&quaSelect=2&userArea=13003000000",
         "actionPath=quality%2CsortType&dataType=0&keyword=978&page=1&quaSelect=2&quality=85~"
         "&size=10&sortType=7&userArea=13003000000"},
        {"b=2&a=1&b=1", "a=1&b=2&b=1"},
        {"q=a b&r=x%20y", "q=a+b&r=x+y"},
        {"k=%E4%B8%AD", "k=%E4%B8%AD"},
        {"a;b=1&c=2", "c=2"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reencodeQuery(c.in), c.out) << c.in;
    }
}

TEST(FormEncode, KeepsUnreservedOnly) {
    EXPECT_EQ(formEncode("aZ09-_.~"), "aZ09-_.~");
    // The space becomes "+", while "@", ":" and "&" become their byte values in upper-case hex.
    EXPECT_EQ(formEncode("u@x:p w&"), "u%40x%3Ap+w%26");
    EXPECT_EQ(formEncode("中"), "%E4%B8%AD");
}

}  // namespace
}  // namespace qimo
