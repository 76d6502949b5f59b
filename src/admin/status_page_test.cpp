/*
 * Renders the admin status page from hand-built data and checks the resulting HTML and JSON text,
 * with no server involved. A small StatusData is built around the fixed moment kNow; the tests
 * alter it, or start from an empty one, and pass it to renderStatusHtml and renderStatusJson. HTML
 * is checked by exact fragments, so changing an id, a class or the order of cells in the renderer
 * means changing them here too. JSON is parsed back before its fields are read.
 */
#include "admin/status_page.hpp"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"

namespace qimo {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// A fixed instant in place of the clock's now, so an age such as "5 s ago" is the same on every
// run. It lies well beyond the largest age used, 400 s, so kNow - age stays positive.
const HealthClock::time_point kNow = HealthClock::time_point(100'000s);

ProxyHealth health(bool healthy, std::int64_t ok, std::int64_t failed, std::chrono::seconds age,
                   std::chrono::nanoseconds responseTime) {
    ProxyHealth h;
    h.IsHealthy = healthy;
    h.SuccessCount = ok;
    h.FailCount = failed;
    h.LastCheck = kNow - age;
    h.ResponseTime = responseTime;
    return h;
}

// Three records in no particular order: one fresh, one unhealthy, one stale.
StatusData sample() {
    StatusData data;
    data.version = "2.0.1";
    data.uptime = 93784s;  // 1d 2h 3m 4s
    data.requests = {
        {"goodsTemplate", 200, 7}, {"goodsTemplate", 400, 2}, {"outGetImageByIsbn", 500, 1}};
    data.requestsInFlight = 3;
    data.now = kNow;
    // The ages 400 s, 5 s and 60 s are out of order, so newest-first output can't come from
    // copying the input. The 400 s record has IsHealthy true: its stale verdict comes from its
    // age, not from the flag.
    data.proxies = {
        {"10.0.0.3", health(true, 4, 0, 400s, 120ms)},
        {"10.0.0.1", health(true, 2, 0, 5s, 35500us)},
        {"10.0.0.2", health(false, 0, 3, 60s, 0ns)},
    };
    return data;
}

// A unit appears once it or a larger one is not zero, and the smaller ones then stay even at zero:
// 3600 s gives "1h 0m 0s". 93784 s is 86400 + 7200 + 180 + 4, hence "1d 2h 3m 4s".
TEST(StatusPage, UptimeForms) {
    const std::pair<std::chrono::seconds, const char*> cases[] = {
        {0s, "0s"}, {59s, "59s"}, {60s, "1m 0s"}, {3600s, "1h 0m 0s"}, {93784s, "1d 2h 3m 4s"},
    };
    for (const auto& [uptime, text] : cases) EXPECT_EQ(formatUptime(uptime), text);
}

TEST(StatusPage, HtmlShowsTheFiguresAndRecordsNewestFirst) {
    std::string html = renderStatusHtml(sample());
    EXPECT_THAT(html, HasSubstr("<dd id=\"version\">2.0.1</dd>"));
    EXPECT_THAT(html, HasSubstr("<span id=\"uptime\">1d 2h 3m 4s</span>"));
    EXPECT_THAT(html, HasSubstr("<dd id=\"readiness\" class=\"good\">ready</dd>"));
    EXPECT_THAT(html, HasSubstr("<dd id=\"in-flight\">3</dd>"));
    // The sum over all endpoints and codes, errors included: 7 + 2 + 1.
    EXPECT_THAT(html, HasSubstr("<dd id=\"answered\">10</dd>"));
    EXPECT_THAT(html,
                HasSubstr("<td>goodsTemplate</td><td class=\"n\">400</td><td class=\"n\">2</td>"));
    // A record falls in one group: the stale one isn't counted as healthy though its flag is set,
    // so the three figures add up to 3.
    EXPECT_THAT(html, HasSubstr("3 records: <span class=\"healthy\">1 healthy</span>, "
                                "<span class=\"unhealthy\">1 unhealthy</span>, "
                                "<span class=\"stale\">1 stale</span>"));
    EXPECT_THAT(html, HasSubstr("<tr><td>10.0.0.1</td><td class=\"healthy\">healthy</td>"
                                "<td class=\"n\">2</td><td class=\"n\">0</td>"
                                "<td class=\"n\">5 s ago</td><td class=\"n\">35.5 ms</td></tr>"));
    EXPECT_THAT(html, HasSubstr("<td>10.0.0.2</td><td class=\"unhealthy\">unhealthy</td>"));
    EXPECT_THAT(html, HasSubstr("<td>10.0.0.3</td><td class=\"stale\">stale</td>"));
    // Order is read from where each host first occurs. A missing host would give npos, the largest
    // size_t, and could pass as the last one, so this relies on the row checks above.
    auto first = html.find("10.0.0.1"), second = html.find("10.0.0.2"),
         third = html.find("10.0.0.3");
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
}

// Style and scripts come from the admin port's /status/ only, none inline (the policy allows no
// inline code); without JavaScript the page reloads itself.
TEST(StatusPage, HtmlLoadsOnlyItsOwnAssets) {
    std::string html = renderStatusHtml(sample());
    EXPECT_THAT(html, HasSubstr("<meta name=\"viewport\" content=\"width=device-width"));
    EXPECT_THAT(html,
                HasSubstr("<noscript><meta http-equiv=\"refresh\" content=\"5\"></noscript>"));
    EXPECT_THAT(html, HasSubstr("<div class=\"scroll\"><table id=\"proxies\">"));
    // The whole text is searched, data included, so sample() must hold none of these strings.
    // "<script>" matches just a tag without attributes; script tags with a src pass.
    for (const char* external : {"http://", "https://", "url(", "data:", "<style",
                                 "style=", "<script>", "onerror", "onload", "javascript:"}) {
        EXPECT_THAT(html, Not(HasSubstr(external))) << external;
    }
    std::size_t links = 0;
    // Searching for src=" also hits the data-src=" of the charts block. sample() has no history,
    // so that block is absent and doesn't add to the count below.
    for (const char* attribute : {"src=\"", "href=\""}) {
        for (auto at = html.find(attribute); at != std::string::npos;
             at = html.find(attribute, at + 1)) {
            EXPECT_EQ(html.compare(at + std::string_view(attribute).size(), 8, "/status/"), 0)
                << html.substr(at, 40);
            ++links;
        }
    }
    EXPECT_EQ(links, 5u);
}

// The glance at the top: readiness with its reason, the 5xx share in colour; the failures listed
// with their request ids and escaped texts, and each peer's last failure.
TEST(StatusPage, GlanceAndFailures) {
    StatusData data = sample();
    data.ready = false;
    data.notReadyReason = "draining";
    data.history = true;
    // A fraction, not a percentage: the page shows 12.5 % and, as it is at least 0.05, the class
    // bad, while the JSON keeps 0.125.
    data.serverErrorShare = 0.125;
    // This is 2026-01-02 03:04:05Z. The times below count on from it: the first failure is 55 s
    // later, 03:05:00Z, and the shop's is 35 s later, 03:04:40Z.
    data.startTime = std::chrono::system_clock::time_point(1'767'323'045s);
    // Status 0 has to show as the word cancelled on the page and as a true flag in the JSON, not
    // as a code.
    data.failures = {
        {std::chrono::system_clock::time_point(1'767'323'100s), "goodsTemplate", 500, "req-2",
         "HTTP错误: 403 <Forbidden>"},
        {std::chrono::system_clock::time_point(1'767'323'090s), "outGetImageByIsbn", 0, "req-1",
         "cancelled: the client left before the answer"},
    };
    data.peerFailures = {
        {"shop", std::chrono::system_clock::time_point(1'767'323'080s), ""},
        {"seller", std::chrono::system_clock::time_point(1'767'323'070s), "[connect: refused]"}};
    const std::string html = renderStatusHtml(data);
    EXPECT_THAT(html, HasSubstr("<dd id=\"readiness\" class=\"bad\">not ready: draining</dd>"));
    EXPECT_THAT(html, HasSubstr("<dd id=\"error-share\" class=\"bad\">12.5 %</dd>"));
    EXPECT_THAT(html, HasSubstr("<dd id=\"up-since\">2026-01-02 03:04:05Z"));
    EXPECT_THAT(html, HasSubstr("<div id=\"charts\" data-src=\"/status/history.json\">"));
    EXPECT_THAT(html, HasSubstr("<tr><td>2026-01-02 03:05:00Z</td><td>goodsTemplate</td>"
                                "<td class=\"n bad\">500</td><td class=\"id\">req-2</td>"
                                "<td class=\"error\">HTTP错误: 403 &lt;Forbidden&gt;</td></tr>"));
    EXPECT_THAT(html, HasSubstr("<td class=\"n bad\">cancelled</td><td class=\"id\">req-1</td>"));
    EXPECT_LT(html.find("req-2"), html.find("req-1"));
    EXPECT_THAT(html, HasSubstr("<tr><td>shop</td><td>2026-01-02 03:04:40Z</td>"
                                "<td class=\"error\">(no text recorded)</td></tr>"));
    EXPECT_THAT(html, HasSubstr("<td class=\"error\">[connect: refused]</td>"));

    Result<Json> json = parseJson(renderStatusJson(data));
    ASSERT_TRUE(json) << json.error().text();
    EXPECT_EQ((*json)["ready"], false);
    EXPECT_EQ((*json)["notReadyReason"], "draining");
    EXPECT_DOUBLE_EQ((*json)["serverErrorShare5m"].get<double>(), 0.125);
    ASSERT_EQ((*json)["recentFailures"].size(), 2u);
    EXPECT_EQ((*json)["recentFailures"][0]["requestId"], "req-2");
    EXPECT_EQ((*json)["recentFailures"][0]["error"], "HTTP错误: 403 <Forbidden>");
    EXPECT_EQ((*json)["recentFailures"][1]["cancelled"], true);
    EXPECT_EQ((*json)["peerFailures"][1]["peer"], "seller");

    // Each limit belongs to the worse class: 0.0099 is good but 0.01 is warn, 0.0499 is warn but
    // 0.05 is bad.
    const std::pair<double, const char*> shares[] = {
        {0, "good"}, {0.0099, "good"}, {0.01, "warn"}, {0.0499, "warn"}, {0.05, "bad"}, {1, "bad"}};
    for (const auto& [share, cls] : shares) EXPECT_EQ(serverErrorShareClass(share), cls) << share;
}

TEST(StatusPage, EveryTextIsEscaped) {
    StatusData data = sample();
    data.version = "<b>1</b>";
    // The first host holds the five characters escaping must replace, and the byte 0xFF in the
    // second never occurs in valid UTF-8. Their ages, 1 s and 2 s, fix the order, so the second is
    // proxies[1] in the JSON.
    data.proxies = {{"<img src=x onerror=alert(1)>&\"'", health(true, 1, 0, 1s, 1ms)},
                    {"bad\xff", health(true, 1, 0, 2s, 1ms)}};
    std::string html = renderStatusHtml(data);
    EXPECT_THAT(html, HasSubstr("<dd id=\"version\">&lt;b&gt;1&lt;/b&gt;</dd>"));
    EXPECT_THAT(html, HasSubstr("<td>&lt;img src=x onerror=alert(1)&gt;&amp;&quot;&#39;</td>"));
    EXPECT_THAT(html, Not(HasSubstr("<img")));
    EXPECT_THAT(html, HasSubstr("<td>bad\xEF\xBF\xBD</td>"));  // U+FFFD for the stray byte

    // JSON text has to be valid UTF-8, so the stray byte must be replaced here as well as in the
    // HTML.
    Result<Json> json = parseJson(renderStatusJson(data));
    ASSERT_TRUE(json) << json.error().text();
    EXPECT_EQ((*json)["proxies"][1]["host"], "bad\xEF\xBF\xBD");
}

// Without rows each table prints a sentence in their place, and the line of proxy counts still
// appears, with zeros.
TEST(StatusPage, EmptyTablesSaySo) {
    StatusData data;
    data.version = "x";
    data.now = kNow;
    std::string html = renderStatusHtml(data);
    EXPECT_THAT(html, HasSubstr("none yet"));
    EXPECT_THAT(html, HasSubstr("no proxy checked yet"));
    EXPECT_THAT(html, HasSubstr("0 records: <span class=\"healthy\">0 healthy</span>"));
    EXPECT_THAT(html, HasSubstr("<table id=\"failures\">"));
    EXPECT_THAT(html, HasSubstr("no failure yet"));
    // Without a history there are no charts and no share to show.
    EXPECT_THAT(html, Not(HasSubstr("id=\"charts\"")));
    EXPECT_THAT(html, Not(HasSubstr("error-share")));
}

TEST(StatusPage, JsonCarriesTheSameData) {
    std::string text = renderStatusJson(sample());
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    Result<Json> json = parseJson(text);
    ASSERT_TRUE(json) << json.error().text();
    const Json& doc = *json;
    EXPECT_EQ(doc["version"], "2.0.1");
    EXPECT_EQ(doc["uptimeSeconds"], 93784);
    EXPECT_EQ(doc["requestsInFlight"], 3);
    ASSERT_EQ(doc["requests"].size(), 3u);
    EXPECT_EQ(doc["requests"][2]["endpoint"], "outGetImageByIsbn");
    EXPECT_EQ(doc["requests"][2]["code"], 500);
    EXPECT_EQ(doc["requests"][2]["count"], 1);
    EXPECT_EQ(doc["proxyCounts"]["healthy"], 1);
    EXPECT_EQ(doc["proxyCounts"]["unhealthy"], 1);
    EXPECT_EQ(doc["proxyCounts"]["stale"], 1);
    ASSERT_EQ(doc["proxies"].size(), 3u);
    const Json& first = doc["proxies"][0];
    EXPECT_EQ(first["host"], "10.0.0.1");
    EXPECT_EQ(first["verdict"], "healthy");
    EXPECT_EQ(first["successCount"], 2);
    EXPECT_EQ(first["failCount"], 0);
    EXPECT_EQ(first["lastCheckAgeSeconds"], 5);
    EXPECT_DOUBLE_EQ(first["responseTimeMs"].get<double>(), 35.5);
    EXPECT_EQ(doc["proxies"][1]["verdict"], "unhealthy");
    EXPECT_EQ(doc["proxies"][2]["verdict"], "stale");
}

// The ISBN cache's figures show only when the cache is on.
TEST(StatusPage, TheIsbnCacheShowsWhenItIsOn) {
    StatusData off = sample();
    EXPECT_EQ(renderStatusHtml(off).find("isbn-cache"), std::string::npos);
    EXPECT_FALSE(parseJson(renderStatusJson(off))->contains("isbnCache"));

    StatusData on = sample();
    // The figures all differ, so one shown under another's name fails the checks. The initializers
    // must follow the order in which IsbnCache declares its fields.
    on.isbnCache = StatusData::IsbnCache{
        .entries = 40, .hits = 120, .misses = 45, .coalesced = 5, .bytes = 38'912};
    const std::string html = renderStatusHtml(on);
    EXPECT_NE(html.find("<dd id=\"isbn-entries\">40</dd>"), std::string::npos);
    EXPECT_NE(html.find("<dd id=\"isbn-hits\">120</dd>"), std::string::npos);
    EXPECT_NE(html.find("<dd id=\"isbn-coalesced\">5</dd>"), std::string::npos);
    EXPECT_NE(html.find("<dd id=\"isbn-bytes\">38912</dd>"), std::string::npos);
    Result<Json> json = parseJson(renderStatusJson(on));
    ASSERT_TRUE(json);
    EXPECT_EQ((*json)["isbnCache"]["misses"], 45);
    EXPECT_EQ((*json)["isbnCache"]["entries"], 40);
    EXPECT_EQ((*json)["isbnCache"]["bytes"], 38'912);
}

}  // namespace
}  // namespace qimo
