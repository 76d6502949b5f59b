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
    data.proxies = {
        {"10.0.0.3", health(true, 4, 0, 400s, 120ms)},
        {"10.0.0.1", health(true, 2, 0, 5s, 35500us)},
        {"10.0.0.2", health(false, 0, 3, 60s, 0ns)},
    };
    return data;
}

TEST(StatusPage, UptimeForms) {
    const std::pair<std::chrono::seconds, const char*> cases[] = {
        {0s, "0s"}, {59s, "59s"}, {60s, "1m 0s"}, {3600s, "1h 0m 0s"}, {93784s, "1d 2h 3m 4s"},
    };
    for (const auto& [uptime, text] : cases) EXPECT_EQ(formatUptime(uptime), text);
}

TEST(StatusPage, HtmlShowsTheFiguresAndRecordsNewestFirst) {
    std::string html = renderStatusHtml(sample());
    EXPECT_THAT(html, HasSubstr("<dd id=\"version\">2.0.1</dd>"));
    EXPECT_THAT(html, HasSubstr("<dd id=\"uptime\">1d 2h 3m 4s</dd>"));
    EXPECT_THAT(html, HasSubstr("<dd id=\"in-flight\">3</dd>"));
    EXPECT_THAT(html, HasSubstr("<dd id=\"answered\">10</dd>"));
    EXPECT_THAT(html,
                HasSubstr("<td>goodsTemplate</td><td class=\"n\">400</td><td class=\"n\">2</td>"));
    EXPECT_THAT(html, HasSubstr("3 records: 1 healthy, 1 unhealthy, 1 stale"));
    EXPECT_THAT(html, HasSubstr("<tr><td>10.0.0.1</td><td class=\"healthy\">healthy</td>"
                                "<td class=\"n\">2</td><td class=\"n\">0</td>"
                                "<td class=\"n\">5 s ago</td><td class=\"n\">35.5 ms</td></tr>"));
    EXPECT_THAT(html, HasSubstr("<td>10.0.0.2</td><td class=\"unhealthy\">unhealthy</td>"));
    EXPECT_THAT(html, HasSubstr("<td>10.0.0.3</td><td class=\"stale\">stale</td>"));
    auto first = html.find("10.0.0.1"), second = html.find("10.0.0.2"),
         third = html.find("10.0.0.3");
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
}

TEST(StatusPage, HtmlStandsAlone) {
    std::string html = renderStatusHtml(sample());
    EXPECT_THAT(html, HasSubstr("<meta name=\"viewport\" content=\"width=device-width"));
    EXPECT_THAT(html, HasSubstr("<meta http-equiv=\"refresh\" content=\"5\">"));
    EXPECT_THAT(html, HasSubstr("<style>"));
    EXPECT_THAT(html, HasSubstr("<div class=\"scroll\"><table id=\"proxies\">"));
    // Nothing is fetched from elsewhere.
    for (const char* external : {"<script", "<link", "src=", "http://", "https://", "url("}) {
        EXPECT_THAT(html, Not(HasSubstr(external))) << external;
    }
}

TEST(StatusPage, EveryTextIsEscaped) {
    StatusData data = sample();
    data.version = "<b>1</b>";
    data.proxies = {{"<img src=x onerror=alert(1)>&\"'", health(true, 1, 0, 1s, 1ms)},
                    {"bad\xff", health(true, 1, 0, 2s, 1ms)}};
    std::string html = renderStatusHtml(data);
    EXPECT_THAT(html, HasSubstr("<dd id=\"version\">&lt;b&gt;1&lt;/b&gt;</dd>"));
    EXPECT_THAT(html, HasSubstr("<td>&lt;img src=x onerror=alert(1)&gt;&amp;&quot;&#39;</td>"));
    EXPECT_THAT(html, Not(HasSubstr("<img")));
    EXPECT_THAT(html, HasSubstr("<td>bad\xEF\xBF\xBD</td>"));  // U+FFFD for the stray byte

    Result<Json> json = parseJson(renderStatusJson(data));
    ASSERT_TRUE(json) << json.error().text();
    EXPECT_EQ((*json)["proxies"][1]["host"], "bad\xEF\xBF\xBD");
}

TEST(StatusPage, EmptyTablesSaySo) {
    StatusData data;
    data.version = "x";
    data.now = kNow;
    std::string html = renderStatusHtml(data);
    EXPECT_THAT(html, HasSubstr("none yet"));
    EXPECT_THAT(html, HasSubstr("no proxy checked yet"));
    EXPECT_THAT(html, HasSubstr("0 records: 0 healthy, 0 unhealthy, 0 stale"));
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
