#include "client/target_url.hpp"

#include <gtest/gtest.h>

namespace qimo {
namespace {

TEST(TargetUrl, ReencodesTheQueryAndKeepsThePath) {
    struct Case {
        const char* in;
        const char* sent;
    };
    for (const Case& c : {
             Case{"https://h.example/api?itemId=5&isClone=1&v=9",
                  "https://h.example/api?isClone=1&itemId=5&v=9"},
             Case{"https://h.example/s?sort=quality,sortType",
                  "https://h.example/s?sort=quality%2CsortType"},
             Case{"https://h.example/s?b=2&a=x%20y&a=1", "https://h.example/s?a=x+y&a=1&b=2"},
             Case{"https://h.example/s?bad=%zz&;x=1&ok=1", "https://h.example/s?ok=1"},
             Case{"https://h.example/s?", "https://h.example/s"},
             Case{"http://h.example:8080/a/../b/./c?x=1#frag",
                  "http://h.example:8080/a/../b/./c?x=1"},
             Case{"https://h.example", "https://h.example/"},
         }) {
        auto target = parseTargetUrl(c.in, true);
        ASSERT_TRUE(target.has_value()) << c.in << ": " << target.error().text();
        EXPECT_EQ(target->url, c.sent) << c.in;
    }
}

TEST(TargetUrl, RedirectLocationsKeepTheirQuery) {
    auto target = parseTargetUrl("https://h.example/next?b=2&a=quality,x", false);
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(target->url, "https://h.example/next?b=2&a=quality,x");
}

TEST(TargetUrl, PartsAndDefaultPorts) {
    auto https = parseTargetUrl("https://Shop.Example/x", true);
    auto http = parseTargetUrl("http://127.0.0.1:8080/x", true);
    ASSERT_TRUE(https && http);
    EXPECT_EQ(https->scheme, "https");
    EXPECT_EQ(https->port, 443);
    EXPECT_TRUE(https->isHttps());
    EXPECT_EQ(http->host, "127.0.0.1");
    EXPECT_EQ(http->port, 8080);
    EXPECT_FALSE(http->isHttps());
}

TEST(TargetUrl, SameOriginComparesSchemeHostAndPort) {
    auto at = [](const char* url) { return *parseTargetUrl(url, false); };
    EXPECT_TRUE(at("https://h.example/a").sameOrigin(at("https://H.EXAMPLE:443/b?x")));
    EXPECT_FALSE(at("https://h.example/a").sameOrigin(at("http://h.example/a")));
    EXPECT_FALSE(at("https://h.example/a").sameOrigin(at("https://h.example:444/a")));
    EXPECT_FALSE(at("https://127.0.0.1:1/a").sameOrigin(at("https://127.0.0.2:1/a")));
}

TEST(TargetUrl, ErrorTextsCarryNoUserInformation) {
    auto target = parseTargetUrl("https://user:secret@h.example/x?q=1", true);
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(target->shown, "https://h.example/x?q=1");
    EXPECT_NE(target->url.find("secret"), std::string::npos);

    auto bad = parseTargetUrl("https://user:secret@h.example:99999/x", true);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().text().find("secret"), std::string::npos) << bad.error().text();
}

TEST(TargetUrl, Refusals) {
    struct Case {
        const char* in;
        const char* part;
    };
    for (const Case& c :
         {Case{"ftp://h.example/x", "unsupported protocol scheme \"ftp\""},
          Case{"h.example/x", "parse \"h.example/x\""}, Case{"", "parse \"\""},
          Case{"https://h.example/a b", "parse"}, Case{"https://h.example/a\r\nX: y", "parse"},
          Case{"https:///x", "missing host"}, Case{"http:/s:0", "parse \"http:/s:0\": port 0"},
          Case{"https://h.example:0/x", "port 0"}}) {
        auto target = parseTargetUrl(c.in, true);
        ASSERT_FALSE(target.has_value()) << c.in;
        EXPECT_NE(target.error().text().find(c.part), std::string::npos) << target.error().text();
    }
}

}  // namespace
}  // namespace qimo
