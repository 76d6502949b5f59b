#include "api/envelope.hpp"

#include <gtest/gtest.h>

namespace qimo {
namespace {

TEST(Envelope, WritesOnlyTheMembersThatAreSetInKeyOrder) {
    struct Case {
        const char* name;
        Envelope envelope;
        std::string expected;
    };
    Envelope all;
    all.success = false;
    all.error = "e";
    all.dataJson = "{}";
    all.usage = UsageList{{"b", "2"}, {"a", "1"}};
    all.example = "x";
    Envelope successOnly;
    successOnly.success = true;
    Case cases[] = {
        {"nothing", Envelope{}, "{}\n"},
        {"success only", successOnly, "{\"success\":true}\n"},
        {"all five", all,
         R"({"data":{},"error":"e","example":"x","success":false,"usage":{"a":"1","b":"2"}})"
         "\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(serializeEnvelope(c.envelope), c.expected) << c.name;
    }
}

TEST(Envelope, FailureBodyIsTheMethodRefusalExample) {
    EXPECT_EQ(failureBody("只支持GET请求"), "{\"error\":\"只支持GET请求\",\"success\":false}\n");
}

TEST(Envelope, FailureTextIsEscapedForHtmlAndLineSeparators) {
    EXPECT_EQ(failureBody("a<b>&c\xE2\x80\xA8\"\n"),
              "{\"error\":\"a\\u003cb\\u003e\\u0026c\\u2028\\\"\\n\",\"success\":false}\n");
}

TEST(Envelope, GenericDataHasSortedKeysAtEveryLevelAndShortestNumbers) {
    Json data = Json::parse(R"({"z":1,"a":{"y":[{"d":2.5,"c":null}],"b":1e21},"m":"<x>"})");
    EXPECT_EQ(
        successBody(dataFromJson(data)),
        R"({"data":{"a":{"b":1e+21,"y":[{"c":null,"d":2.5}]},"m":"\u003cx\u003e","z":1},"success":true})"
        "\n");
}

TEST(Envelope, BookDataKeepsDeclaredMemberOrder) {
    BookInfo book;
    book.BookName = "书";
    book.PublicationTime = 581094000;
    std::string body = successBody(dataFromBook(book));
    ASSERT_TRUE(
        body.starts_with(R"({"data":{"book_name":"书","author":"","publisher":"","isbn":"",)"
                         R"("publication_time":581094000,)"))
        << body;
    EXPECT_TRUE(body.ends_with(R"("detail_url":""},"success":true})"
                               "\n"))
        << body;
}

TEST(Envelope, UsageKeysAreSortedByByteNotByInsertion) {
    std::string body =
        usageBody("缺少", {{"token", "t"}, {"itemId", "i"}, {"proxy", "p"}}, "GET /x?a=1&b=2");
    EXPECT_EQ(body, R"({"error":"缺少","example":"GET /x?a=1\u0026b=2","success":false,)"
                    R"("usage":{"itemId":"i","proxy":"p","token":"t"}})"
                    "\n");
}

}  // namespace
}  // namespace qimo
