#include "client/request_headers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qimo {
namespace {

using ::testing::ElementsAre;

TEST(CanonicalHeaderName, Table) {
    struct Case {
        const char* in;
        const char* out;
    };
    for (const Case& c :
         {Case{"user-agent", "User-Agent"}, Case{"ACCEPT-LANGUAGE", "Accept-Language"},
          Case{"cookie", "Cookie"}, Case{"x-a-b", "X-A-B"}, Case{"content-md5", "Content-Md5"},
          Case{"Referer", "Referer"}, Case{"-x", "-X"}, Case{"bad name", "bad name"}}) {
        EXPECT_EQ(canonicalHeaderName(c.in), c.out) << c.in;
    }
}

TEST(RequestHeaders, DefaultsWhenTheCallerSetsNothing) {
    auto headers = buildRequestHeaders({});
    ASSERT_TRUE(headers.has_value());
    EXPECT_THAT(headers->lines, ElementsAre("Content-Type: application/json",
                                            "User-Agent: qimo-api/1.0", "Connection: close"));
    EXPECT_EQ(headers->cookie, "");
}

TEST(RequestHeaders, CallerHeadersCanonicalisedLaterPairReplaces) {
    auto headers = buildRequestHeaders({{"user-agent", "UA1"},
                                        {"accept", "application/json"},
                                        {"X-Empty", ""},
                                        {"USER-AGENT", "UA2"},
                                        {"cookie", "a=1"},
                                        {"Cookie", "PHPSESSID=t; b=2"},
                                        {"connection", "keep-alive"}});
    ASSERT_TRUE(headers.has_value());
    EXPECT_THAT(headers->lines,
                ElementsAre("Content-Type: application/json", "User-Agent: UA2",
                            "Accept: application/json", "X-Empty: ", "Connection: close"));
    EXPECT_EQ(headers->cookie, "PHPSESSID=t; b=2");
}

TEST(RequestHeaders, CallerContentTypeReplacesOursInPlace) {
    auto headers = buildRequestHeaders({{"Referer", "r"}, {"content-type", "text/plain"}});
    ASSERT_TRUE(headers.has_value());
    EXPECT_EQ(headers->lines.front(), "Content-Type: text/plain");
    EXPECT_EQ(headers->lines[1], "Referer: r");
}

TEST(RequestHeaders, RefusesValuesThatWouldAddLines) {
    for (std::string value : {std::string("tok\r\nX-Injected: 1"), std::string("tok\nx"),
                              std::string("tok\rx"), std::string("tok\0x", 5)}) {
        auto headers = buildRequestHeaders({{"cookie", "PHPSESSID=" + value}});
        ASSERT_FALSE(headers.has_value());
        EXPECT_EQ(headers.error().text(),
                  "invalid value for header \"Cookie\": contains CR, LF or NUL");
    }
}

TEST(RequestHeaders, RefusesNamesThatAreNotTokens) {
    for (const char* name : {"", "X Y", "X:Y", "X\r\nY"}) {
        auto headers = buildRequestHeaders({{name, "v"}});
        EXPECT_FALSE(headers.has_value()) << name;
    }
}

TEST(CallerCookies, SplitsForgetsAndJoins) {
    auto cookies = CallerCookies::parse(" PHPSESSID=tok ;b=2;; c = 3 ;flag");
    EXPECT_THAT(cookies.pairs, ElementsAre("PHPSESSID=tok", "b=2", "c = 3", "flag"));
    cookies.forget("b");
    cookies.forget("c");
    cookies.forget("nothing");
    EXPECT_EQ(cookies.line(), "PHPSESSID=tok; flag");
    cookies.forget("flag");
    cookies.forget("PHPSESSID");
    EXPECT_EQ(cookies.line(), "");
}

TEST(SetCookieName, TakesTheNameOfTheFirstPair) {
    EXPECT_EQ(setCookieName(" sid=abc; Path=/; HttpOnly"), "sid");
    EXPECT_EQ(setCookieName("flag"), "flag");
    EXPECT_EQ(setCookieName(" a = b"), "a");
}

}  // namespace
}  // namespace qimo
