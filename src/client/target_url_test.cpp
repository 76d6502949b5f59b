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
        auto target = parseTargetUrl(c.in, QueryForm::reencoded);
        ASSERT_TRUE(target.has_value()) << c.in << ": " << target.error().text();
        EXPECT_EQ(target->url, c.sent) << c.in;
    }
}

TEST(TargetUrl, RedirectLocationsKeepTheirQuery) {
    auto target = parseTargetUrl("https://h.example/next?b=2&a=quality,x", QueryForm::asGiven);
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(target->url, "https://h.example/next?b=2&a=quality,x");
}

TEST(TargetUrl, PartsAndDefaultPorts) {
    auto https = parseTargetUrl("https://Shop.Example/x", QueryForm::reencoded);
    auto http = parseTargetUrl("http://127.0.0.1:8080/x", QueryForm::reencoded);
    ASSERT_TRUE(https && http);
    EXPECT_EQ(https->scheme, "https");
    EXPECT_EQ(https->port, 443);
    EXPECT_TRUE(https->isHttps());
    EXPECT_EQ(http->host, "127.0.0.1");
    EXPECT_EQ(http->port, 8080);
    EXPECT_FALSE(http->isHttps());
}

TEST(TargetUrl, SameOriginComparesSchemeHostAndPort) {
    auto at = [](const char* url) { return *parseTargetUrl(url, QueryForm::asGiven); };
    EXPECT_TRUE(at("https://h.example/a").sameOrigin(at("https://H.EXAMPLE:443/b?x")));
    EXPECT_FALSE(at("https://h.example/a").sameOrigin(at("http://h.example/a")));
    EXPECT_FALSE(at("https://h.example/a").sameOrigin(at("https://h.example:444/a")));
    EXPECT_FALSE(at("https://127.0.0.1:1/a").sameOrigin(at("https://127.0.0.2:1/a")));
}

TEST(TargetUrl, ErrorTextsCarryNoUserInformation) {
    auto target = parseTargetUrl("https://user:secret@h.example/x?q=1", QueryForm::reencoded);
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(target->shown, "https://h.example/x?q=1");
    EXPECT_NE(target->url.find("secret"), std::string::npos);

    auto bad = parseTargetUrl("https://user:secret@h.example:99999/x", QueryForm::reencoded);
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
          Case{"https://h.example:0/x", "port 0"},
          Case{"https://h.example:65536/", "Port number was not a decimal number"},
          Case{"https://h.example:8a/", "Port number was not a decimal number"},
          Case{"https://h.ex ample/x", "Bad hostname"}, Case{"https://[::1/x", "Bad ipv6"},
          Case{"https://h.example/x?a b=c", "Bad query"}}) {
        auto target = parseTargetUrl(c.in, QueryForm::reencoded);
        ASSERT_FALSE(target.has_value()) << c.in;
        EXPECT_NE(target.error().text().find(c.part), std::string::npos) << target.error().text();
    }
}

TEST(TargetUrl, RequestTargetAndHostHeader) {
    struct Case {
        const char* in;
        const char* target;
        const char* host;
        const char* hostHeader;
    };
    for (const Case& c : {
             Case{"https://h.example", "/", "h.example", "h.example"},
             Case{"https://Shop.Example:443/x?b=2&a=1#f", "/x?a=1&b=2", "shop.example",
                  "shop.example"},
             Case{"http://127.0.0.1:8080/a/../b?", "/a/../b", "127.0.0.1", "127.0.0.1:8080"},
             Case{"https://[::1]:8443/x?a=1", "/x?a=1", "::1", "[::1]:8443"},
             Case{"https://[FE80::1%25eth0]/x", "/x", "fe80::1", "[fe80::1]"},
             Case{"http://h.exa%41mple:/x", "/x", "h.exaample", "h.exaample"},
         }) {
        auto target = parseTargetUrl(c.in, QueryForm::reencoded);
        ASSERT_TRUE(target.has_value()) << c.in << ": " << target.error().text();
        EXPECT_EQ(target->target, c.target) << c.in;
        EXPECT_EQ(target->host, c.host) << c.in;
        EXPECT_EQ(target->hostHeader(), c.hostHeader) << c.in;
    }
}

TEST(TargetUrl, LocationsResolveAgainstTheCurrentUrl) {
    struct Case {
        const char* location;
        const char* url;  // nullptr: refused
    };
    auto from = parseTargetUrl("https://user:pw@h.example:8443/a/b/c?q=1", QueryForm::asGiven);
    ASSERT_TRUE(from.has_value());
    for (const Case& c : {
             Case{"/hop?n=1", "https://user:pw@h.example:8443/hop?n=1"},
             Case{"d?x=1", "https://user:pw@h.example:8443/a/b/d?x=1"},
             Case{"../d", "https://user:pw@h.example:8443/a/d"},
             Case{"../../../../d", "https://user:pw@h.example:8443/d"},
             Case{"./", "https://user:pw@h.example:8443/a/b/"},
             Case{"/x/./y/../z", "https://user:pw@h.example:8443/x/z"},
             Case{"?n=2", "https://user:pw@h.example:8443/a/b/c?n=2"},
             Case{"#top", "https://user:pw@h.example:8443/a/b/c?q=1"},
             Case{"//other.example/p", "https://other.example/p"},
             Case{"http://127.0.0.2:81/land?b=2&a=quality,x",
                  "http://127.0.0.2:81/land?b=2&a=quality,x"},
             Case{"HTTPS://Other.Example/p/../q", "https://Other.Example/p/../q"},
             Case{"ftp://127.0.0.1/f", nullptr},
             // Blanks and bytes outside ASCII go out escaped, as a browser sends them; existing
             // escapes stay; control characters are refused.
             Case{"/a b", "https://user:pw@h.example:8443/a%20b"},
             Case{"/\xE8\xB7\xAF?q=\xE8 1", "https://user:pw@h.example:8443/%E8%B7%AF?q=%E8%201"},
             Case{"/a%20b/\"<>", "https://user:pw@h.example:8443/a%20b/%22%3C%3E"},
             Case{"https://o.example/x y?z y", "https://o.example/x%20y?z%20y"},
             Case{"/a\tb", nullptr},
         }) {
        auto next = resolveLocation(*from, c.location);
        if (c.url == nullptr) {
            EXPECT_FALSE(next.has_value()) << c.location;
            continue;
        }
        ASSERT_TRUE(next.has_value()) << c.location << ": " << next.error().text();
        EXPECT_EQ(next->url, c.url) << c.location;
    }
    auto ftp = resolveLocation(*from, "ftp://127.0.0.1/f");
    ASSERT_FALSE(ftp.has_value());
    EXPECT_EQ(ftp.error().text(), "unsupported protocol scheme \"ftp\"");
}

}  // namespace
}  // namespace qimo
