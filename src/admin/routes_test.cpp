/*
 * Tests the admin routes by sending requests through dispatch, with no socket involved. The
 * fixture keeps the data its sources hand out in its own members, and the source lambdas read
 * those members per request, so a test changes a member and asks again without rebuilding the
 * routes. Those sources have no history and no failure lists; HistoryAndFailures builds its own
 * table with them and feeds the history made-up sample times instead of waiting.
 */
#include "admin/routes.hpp"

#include <atomic>
#include <string>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"

namespace qimo {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Members are built in declaration order and destroyed in reverse: registry_ comes before
// process_, whose constructor takes it, and routes_ comes last, so the handlers that capture this
// go away before the data they read.
class AdminRoutesTest : public ::testing::Test {
  protected:
    // The start lies 3725 s back, that is 3600 + 120 + 5, which the page shows as "1h 2m 5s".
    AdminRoutesTest() : process_(registry_, "9.9.9", std::chrono::system_clock::now() - 3725s) {
        ProxyHealth fresh;
        fresh.IsHealthy = true;
        fresh.SuccessCount = 3;
        fresh.LastCheck = HealthClock::now() - 2s;
        fresh.ResponseTime = 40ms;
        ProxyHealth old = fresh;
        old.LastCheck = HealthClock::now() - 600s;
        ProxyHealth bad;
        bad.FailCount = 3;
        bad.LastCheck = HealthClock::now() - 1s;
        records_ = {{"10.0.0.1", fresh}, {"10.0.0.2", old}, {"10.0.0.3", bad}};
        // The fields are given by position, so their order in AdminSources matters. The empty
        // braces leave the ISBN cache off, and history and the two failure sources after the last
        // lambda keep their empty defaults.
        routes_ = adminRoutes(AdminSources{[this] { return accepting_.load(); },
                                           [this] { return records_; },
                                           &registry_,
                                           [this] { return front_; },
                                           {},
                                           &process_,
                                           [this] { return requests_; },
                                           [this] { return inFlight_; }});
    }

    HttpResponse answer(const std::string& method, const std::string& path) {
        HandlerOutcome outcome = dispatch(routes_, HttpRequest{method, path, ""});
        // Admin answers are all cheap: nothing is deferred.
        EXPECT_TRUE(std::holds_alternative<HttpResponse>(outcome)) << method << " " << path;
        // The check above does not stop the test, so this returns an empty response rather than
        // letting std::get throw.
        if (!std::holds_alternative<HttpResponse>(outcome)) return {};
        return std::get<HttpResponse>(outcome);
    }

    MetricsRegistry registry_;
    ProcessMetrics process_;
    std::atomic<bool> accepting_{true};
    FrontStats front_{.connections = 3, .maxConnections = 8};
    std::vector<StatusRequestCount> requests_;
    std::int64_t inFlight_ = 0;
    std::vector<StatusProxyRecord> records_;
    RouteTable routes_;
};

TEST_F(AdminRoutesTest, HealthAndReadiness) {
    HttpResponse health = answer("GET", "/healthz");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "ok\n");
    EXPECT_EQ(health.contentType, "text/plain; charset=utf-8");

    EXPECT_EQ(answer("GET", "/readyz").status, 200);
    // At the cap with nothing to make room, new clients would wait: a balancer should send
    // them elsewhere until accepting resumes.
    front_.acceptPaused = true;
    HttpResponse paused = answer("GET", "/readyz");
    EXPECT_EQ(paused.status, 503);
    EXPECT_EQ(paused.body, "paused: at the connection cap\n");
    EXPECT_THAT(answer("GET", "/status").body, HasSubstr("paused at the cap"));
    EXPECT_THAT(answer("GET", "/status.json").body, HasSubstr("\"acceptPaused\":true"));
    front_.acceptPaused = false;
    EXPECT_EQ(answer("GET", "/readyz").status, 200);
    EXPECT_THAT(answer("GET", "/status.json").body, HasSubstr("\"acceptPaused\":false"));
    accepting_ = false;
    EXPECT_EQ(answer("GET", "/readyz").status, 503);
    // Still alive while draining.
    EXPECT_EQ(answer("GET", "/healthz").status, 200);
}

// /metrics is the registry's exposition, with what its hooks read as the scrape begins.
TEST_F(AdminRoutesTest, MetricsCountTheRegistryAtScrapeTime) {
    const Counter events = registry_.counterFamily("t_events_total", "Events.").add();
    const Gauge level = registry_.gaugeFamily("t_level", "A level.").add();
    int source = 4;
    // The hook holds source by reference, so each scrape sets the gauge to what source is at that
    // moment: 4 at first, 6 after the change below. source is local, so no scrape may come after
    // the test body ends.
    registry_.beforeScrape([&source, level] { level.set(source); });
    events.increment();
    HttpResponse response = answer("GET", "/metrics");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.contentType, "text/plain; version=0.0.4");
    // The leading newline ties the match to the start of a line, so a longer name that ends the
    // same way or a comment line cannot satisfy it.
    EXPECT_THAT(response.body, HasSubstr("\nt_events_total 1\n"));
    EXPECT_THAT(response.body, HasSubstr("\nt_level 4\n"));
    EXPECT_THAT(response.body, HasSubstr("qimo_build_info{version=\"9.9.9\"} 1\n"));
    source = 6;
    EXPECT_THAT(answer("GET", "/metrics").body, HasSubstr("\nt_level 6\n"));
}

TEST_F(AdminRoutesTest, StatusPageAndJson) {
    // Set after the routes were built; the page sees it because the source lambda reads requests_
    // on each request.
    requests_ = {{"goodsTemplate", 500, 1}};
    inFlight_ = 1;

    HttpResponse html = answer("GET", "/status");
    EXPECT_EQ(html.status, 200);
    EXPECT_EQ(html.contentType, "text/html; charset=utf-8");
    EXPECT_THAT(html.body, HasSubstr("<dd id=\"version\">9.9.9</dd>"));
    EXPECT_THAT(html.body, HasSubstr("<span id=\"uptime\">1h 2m 5s</span>"));
    EXPECT_THAT(html.body, HasSubstr("<dd id=\"in-flight\">1</dd>"));
    EXPECT_THAT(html.body, HasSubstr("<td>10.0.0.3</td><td class=\"unhealthy\">"));

    HttpResponse json = answer("GET", "/status.json");
    EXPECT_EQ(json.status, 200);
    EXPECT_EQ(json.contentType, "application/json");
    Result<Json> doc = parseJson(json.body);
    ASSERT_TRUE(doc) << doc.error().text();
    EXPECT_EQ((*doc)["requestsInFlight"], 1);
    EXPECT_EQ((*doc)["requests"][0]["endpoint"], "goodsTemplate");
    EXPECT_EQ((*doc)["requests"][0]["code"], 500);
    EXPECT_EQ((*doc)["proxies"].size(), 3u);
    EXPECT_EQ((*doc)["proxies"][0]["host"], "10.0.0.3");  // the most recently checked
}

// The page and its assets carry a policy that allows nothing from elsewhere; the assets are the
// embedded files, the chart library's licence among them.
TEST_F(AdminRoutesTest, PageAssetsComeFromTheBinaryUnderAStrictPolicy) {
    // Each asset is matched by a fragment of its content, so an entry that points at the wrong
    // embedded file fails even when its type is right, as could happen between the two scripts or
    // the two style sheets.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"/status", "text/html; charset=utf-8", "<table id=\"failures\">"},
        {"/status/status.js", "text/javascript; charset=utf-8", "new uPlot("},
        {"/status/status.css", "text/css; charset=utf-8", "figure.chart"},
        {"/status/uPlot.iife.min.js", "text/javascript; charset=utf-8", "var uPlot="},
        {"/status/uPlot.min.css", "text/css; charset=utf-8", ".uplot"},
        {"/status/uPlot.LICENSE.txt", "text/plain; charset=utf-8", "The MIT License"},
        {"/status/favicon.svg", "image/svg+xml", "<svg"},
    };
    for (const auto& [path, type, content] : cases) {
        HttpResponse response = answer("GET", path);
        EXPECT_EQ(response.status, 200) << path;
        EXPECT_EQ(response.contentType, type) << path;
        EXPECT_THAT(response.body, HasSubstr(content)) << path;
        // The checks in the loop run only on a header that is found; the flag makes a missing
        // policy fail too.
        bool policy = false;
        for (const auto& [name, value] : response.headers) {
            if (name == "Content-Security-Policy") {
                policy = true;
                EXPECT_THAT(value, HasSubstr("default-src 'none'; script-src 'self'"));
                EXPECT_THAT(value, ::testing::Not(HasSubstr("unsafe")));
            }
        }
        EXPECT_TRUE(policy) << path;
    }
    // No history given: neither the route nor the charts.
    EXPECT_EQ(answer("GET", "/status/history.json").status, 404);
    EXPECT_EQ(answer("POST", "/status/status.js").status, 405);
}

// With a history and the failure sources, the page charts the one and lists the others.
TEST(AdminRoutes, HistoryAndFailures) {
    MetricsRegistry registry;
    // The one counter carries code 500, so all traffic in this test is failed traffic and the
    // error share must come out as 1.
    const Counter served = registry.counterFamily("qimo_http_requests_total", "r")
                               .add({{"endpoint", "goodsTemplate"}, {"code", "500"}});
    StatusHistory history(std::chrono::seconds(5), false);
    const auto wall = std::chrono::system_clock::now();
    const auto steady = std::chrono::steady_clock::now();
    // The first sample is only the starting point. The second, 5 s later on both clocks, has 5
    // more requests, so there is one interval: "time" has one entry, and 5 failures out of 5
    // requests give a share of 1.0, shown as "100.0 %".
    history.add(registry.sample(), wall, steady);
    served.increment(5);
    history.add(registry.sample(), wall + 5s, steady + 5s);

    AdminSources sources;
    sources.accepting = [] { return true; };
    sources.proxyRecords = [] { return std::vector<StatusProxyRecord>{}; };
    sources.metrics = &registry;
    sources.history = &history;
    sources.recentFailures = [] {
        return std::vector<StatusFailure>{
            {std::chrono::system_clock::now(), "goodsTemplate", 500, "abc123", "请求失败: x"}};
    };
    sources.peerFailures = [] {
        return std::vector<StatusPeerFailure>{{"seller", std::chrono::system_clock::now(), "y"}};
    };
    // Only the AdminSources is moved in; registry and history are held by pointer, and being
    // declared earlier they outlive routes.
    RouteTable routes = adminRoutes(std::move(sources));
    auto get = [&routes](const char* path) {
        return std::get<HttpResponse>(dispatch(routes, HttpRequest{"GET", path, ""}));
    };

    HttpResponse json = get("/status/history.json");
    EXPECT_EQ(json.status, 200);
    EXPECT_EQ(json.contentType, "application/json");
    Result<Json> doc = parseJson(json.body);
    ASSERT_TRUE(doc) << doc.error().text();
    EXPECT_EQ((*doc)["time"].size(), 1u);

    const std::string page = get("/status").body;
    EXPECT_THAT(page, HasSubstr("<dd id=\"error-share\" class=\"bad\">100.0 %</dd>"));
    EXPECT_THAT(page, HasSubstr("<td class=\"id\">abc123</td>"));
    EXPECT_THAT(page, HasSubstr("<tr><td>seller</td>"));
    Result<Json> status = parseJson(get("/status.json").body);
    ASSERT_TRUE(status);
    EXPECT_DOUBLE_EQ((*status)["serverErrorShare5m"].get<double>(), 1.0);
    EXPECT_EQ((*status)["recentFailures"][0]["requestId"], "abc123");
    EXPECT_EQ((*status)["peerFailures"][0]["error"], "y");
}

// Paths match exactly, so a trailing slash or other letter case gives 404. HEAD counts as a method
// other than GET and gets 405, even on /healthz.
TEST_F(AdminRoutesTest, OtherPathsAndMethods) {
    const std::tuple<const char*, const char*, int> cases[] = {
        {"GET", "/", 404},         {"GET", "/metrics/", 404},          {"GET", "/STATUS", 404},
        {"POST", "/metrics", 405}, {"HEAD", "/healthz", 405},          {"DELETE", "/status", 405},
        {"PUT", "/readyz", 405},   {"GET", "/api/goodsTemplate", 404},
    };
    for (const auto& [method, path, status] : cases) {
        EXPECT_EQ(answer(method, path).status, status) << method << " " << path;
    }
}

}  // namespace
}  // namespace qimo
