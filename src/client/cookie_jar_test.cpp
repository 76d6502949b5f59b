/*
 * Feeds Set-Cookie values to a CookieJar and checks the Cookie header it then gives back for
 * chosen URLs. The tests follow one path: at() parses a URL, take() stores what a response from it
 * set, and expectSent() compares cookieHeader() with the expected text. Time is passed in as an
 * argument, so expiry is tested by handing over a later instant instead of sleeping. Between them
 * the tests cover host and path matching, header order, expiry and the limit on size.
 */
#include "client/cookie_jar.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qimo {
namespace {

using namespace std::chrono_literals;
using JarClock = CookieJar::Clock;

// 2021-06-09 10:18:14 UTC.
const JarClock::time_point kNow = JarClock::time_point(1623233894s);

TargetUrl at(const char* url) {
    auto parsed = parseTargetUrl(url, QueryForm::asGiven);
    EXPECT_TRUE(parsed.has_value()) << url;
    return *parsed;
}

// An empty cookie string means the jar must have nothing to send to that URL.
struct Sent {
    const char* url;
    const char* cookie;  // the Cookie header's value for a request there
};

// Checks each URL against the jar as it stands at now. The jar is const here, so one check can't
// change what the next one sees. A mismatch prints the URL it was for.
void expectSent(const CookieJar& jar, const std::vector<Sent>& sent,
                JarClock::time_point now = kNow) {
    for (const Sent& s : sent) EXPECT_EQ(jar.cookieHeader(at(s.url), now), s.cookie) << s.url;
}

// Each row stores one cookie from one URL, then lists where it must and must not be sent. The
// refusals matter as much as the matches, because a cookie sent too widely leaks to another host
// or path.
TEST(CookieJar, HostAndPathRules) {
    struct Case {
        const char* name;
        const char* from;
        // A std::string rather than a const char*, because the oversized row builds its text at
        // run time and the row has to own it.
        std::string setCookie;
        std::vector<Sent> sent;
    };
    // In the first row the response comes from /x/y, so the default path is /x: that matches /x
    // itself and /x/z, but not /xy, since a match has to end at a slash or at the end of the path.
    const std::vector<Case> cases = {
        {"host-only, default path is the directory",
         "https://a.example/x/y?q=1",
         "sid=1",
         {{"https://a.example/x/z", "sid=1"},
          {"https://a.example/x", "sid=1"},
          {"https://a.example/xy", ""},
          {"https://a.example/", ""},
          {"https://b.a.example/x/z", ""},
          {"http://a.example/x/z", "sid=1"}}},
        {"domain attribute covers subdomains",
         "https://www.shop.example/",
         "d=1; Domain=.Shop.Example; Path=/",
         {{"https://shop.example/", "d=1"},
          {"https://deep.www.shop.example/p", "d=1"},
          {"https://othershop.example/", ""}}},
        {"domain of another site is ignored",
         "https://a.example/",
         "d=1; Domain=b.example",
         {{"https://b.example/", ""}, {"https://a.example/", ""}}},
        {"domain of a parent that is not the host's is ignored",
         "https://a.example/",
         "d=1; Domain=sub.a.example",
         {{"https://sub.a.example/", ""}}},
        {"public suffix as domain is ignored",
         "https://shop.co.uk/",
         "d=1; Domain=co.uk",
         {{"https://other.co.uk/", ""}, {"https://shop.co.uk/", ""}}},
        {"public suffix that is the host itself stays with the host",
         "http://localhost:8080/",
         "d=1; Domain=localhost",
         {{"http://localhost:8080/", "d=1"}, {"http://a.localhost:8080/", ""}}},
        {"an address gets no parent domains",
         "http://127.0.0.1/",
         "d=1; Domain=0.0.1",
         {{"http://127.0.0.1/", ""}}},
        {"path attribute",
         "https://a.example/",
         "p=1; Path=/api",
         {{"https://a.example/api", "p=1"},
          {"https://a.example/api/x", "p=1"},
          {"https://a.example/apix", ""},
          {"https://a.example/", ""}}},
        {"a path not starting with / is the default",
         "https://a.example/d/page",
         "p=1; Path=relative",
         {{"https://a.example/d/other", "p=1"}, {"https://a.example/", ""}}},
        {"secure cookie goes over https only",
         "https://a.example/",
         "s=1; Secure; HttpOnly",
         {{"https://a.example/", "s=1"}, {"http://a.example/", ""}}},
        {"secure cookie set over http is ignored",
         "http://a.example/",
         "s=1; Secure",
         {{"https://a.example/", ""}}},
        {"blanks around name and value",
         "https://a.example/",
         "  n = v v ; Path=/",
         {{"https://a.example/", "n=v v"}}},
        {"no name-value pair",
         "https://a.example/",
         "justtext; Path=/",
         {{"https://a.example/", ""}}},
        {"empty name", "https://a.example/", "=v; Path=/", {{"https://a.example/", ""}}},
        {"value larger than a browser keeps",
         "https://a.example/",
         "big=" + std::string(5000, 'x'),
         {{"https://a.example/", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new jar for each row, so that a cookie kept by one row can't satisfy or spoil the
        // next.
        CookieJar jar;
        jar.take(at(c.from), c.setCookie, kNow);
        expectSent(jar, c.sent);
    }
}

TEST(CookieJar, LongerPathsFirstThenTheOrderSet) {
    CookieJar jar;
    const TargetUrl from = at("https://a.example/");
    for (const char* setCookie :
         {"a=1; Path=/", "b=2; Path=/api/v1", "c=3; Path=/api", "d=4; Path=/"})
        jar.take(from, setCookie, kNow);
    // b comes first with the longest path (/api/v1), then c (/api). The two on / tie, so they stay
    // in the order they were set: a before d.
    expectSent(jar, {{"https://a.example/api/v1/x", "b=2; c=3; a=1; d=4"}});

    // Replacing a cookie keeps its place; the same name on another path is another cookie.
    jar.take(from, "a=9; Path=/", kNow);
    // Same name but another path, so this is a fifth cookie. It ties with c on path length and was
    // set later, so it follows c=3, ahead of a=9 on the shorter path.
    jar.take(from, "a=7; Path=/api", kNow);
    expectSent(jar, {{"https://a.example/api/v1/x", "b=2; c=3; a=7; a=9; d=4"}});
    EXPECT_EQ(jar.size(), 5u);
}

// Each row replaces a live cookie and looks at the header twice, at kNow and two hours later. A
// session cookie is still sent at the second look, while one with a lifetime of an hour or less is
// gone.
TEST(CookieJar, Expiry) {
    struct Case {
        const char* name;
        const char* setCookie;  // set after "s=old; Path=/"
        const char* sentNow;
        const char* sentInTwoHours;
    };
    // Dates are relative to kNow, 10:18:14: 10:18:13 is one second past, and 11:18:14 is an hour
    // ahead, the same as Max-Age=3600. Max-Age=1e3 must be dropped whole: read as 1000 or as 1
    // second, the cookie would be gone two hours later, yet it is still sent.
    for (const Case& c : {
             Case{"max-age 0 removes", "s=new; Path=/; Max-Age=0", "", ""},
             Case{"negative max-age removes", "s=new; Path=/; Max-Age=-5", "", ""},
             Case{"expires in the past removes",
                  "s=new; Path=/; Expires=Wed, 09 Jun 2021 10:18:13 GMT", "", ""},
             Case{"max-age in the future", "s=new; Path=/; Max-Age=3600", "s=new", ""},
             Case{"max-age wins over expires",
                  "s=new; Path=/; Expires=Wed, 09 Jun 2021 09:00:00 GMT; Max-Age=60", "s=new", ""},
             Case{"expires, RFC 1123", "s=new; Path=/; Expires=Wed, 09 Jun 2021 11:18:14 GMT",
                  "s=new", ""},
             Case{"expires, RFC 850", "s=new; Path=/; Expires=Wednesday, 09-Jun-21 11:18:14 GMT",
                  "s=new", ""},
             Case{"expires, asctime", "s=new; Path=/; Expires=Wed Jun  9 11:18:14 2021", "s=new",
                  ""},
             Case{"unreadable expires is a session cookie", "s=new; Path=/; Expires=soon", "s=new",
                  "s=new"},
             Case{"unreadable max-age is left out", "s=new; Path=/; Max-Age=1e3", "s=new", "s=new"},
             Case{"impossible time is left out",
                  "s=new; Path=/; Expires=Wed, 09 Jun 2021 25:18:14 GMT", "s=new", "s=new"},
         }) {
        SCOPED_TRACE(c.name);
        CookieJar jar;
        const TargetUrl from = at("https://a.example/");
        // The old cookie makes removal visible: if an expired replacement were merely ignored,
        // s=old would still be sent and the rows expecting an empty header would fail.
        jar.take(from, "s=old; Path=/", kNow);
        jar.take(from, c.setCookie, kNow);
        expectSent(jar, {{"https://a.example/", c.sentNow}});
        expectSent(jar, {{"https://a.example/", c.sentInTwoHours}}, kNow + 2h);
    }
}

// Sets 301 cookies, c0 to c300, one more than the 300 kept, so exactly one has to go. They share
// the same instant kNow, so the oldest can only be told by the order of setting.
TEST(CookieJar, HoldsABoundedNumberAndDropsTheOldest) {
    CookieJar jar;
    const TargetUrl from = at("https://a.example/");
    for (int i = 0; i < 301; ++i) jar.take(from, fmt::format("c{}=v; Path=/", i), kNow);
    EXPECT_EQ(jar.size(), 300u);
    const std::string header = jar.cookieHeader(from, kNow);
    // The search can't hit another cookie by accident: c10= or c100= has a digit, not the c, right
    // before its last 0.
    EXPECT_EQ(header.find("c0="), std::string::npos);
    EXPECT_TRUE(header.starts_with("c1=v; c2=v")) << header.substr(0, 40);
    EXPECT_TRUE(header.ends_with("c300=v"));
}

}  // namespace
}  // namespace qimo
