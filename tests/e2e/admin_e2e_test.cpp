// The admin listener and the opt-in access control through the built executable: health,
// readiness, metrics without any request value in a label, the status page as JSON and as a
// browser renders it, bearer tokens, and an unusable allow-list entry stopping the start.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "base/json.hpp"
#include "e2e/service_fixture.hpp"

namespace qimo::e2e {
namespace {

// Values a client sends below; none may reach a metric label or the status page.
constexpr const char* kSecrets[] = {"SECRETTOKEN", "ITEM777", "PASSWORDX", "9787020002207",
                                    "USERNAMEX"};

class AdminE2E : public ServiceTest {
  protected:
    void SetUp() override {
        seller_.on(kTplPath, reply(200, R"({"status":1,"data":{"tplFields":[]}})"));
        search_.on(kLibraryPath, reply(200, kLibraryAnswer));
        search_.on(kProductPath, reply(200, kProductAnswer));
        shop_.on("/", reply(200, "<html>shop</html>"));
        fakes::FakeProxy::Options options;
        options.bindAddress = "127.0.0.2";
        gatewayA_ = std::make_unique<fakes::FakeProxy>(options);
        options.bindAddress = "127.0.0.3";
        options.port = gatewayA_->port();
        gatewayB_ = std::make_unique<fakes::FakeProxy>(options);

        adminPort_ = freePort();
        environment_ = baseEnvironment(freePort());
        environment_["QIMO_SELLER_HOST"] = seller_.hostPort();
        environment_["QIMO_SEARCH_HOST"] = search_.hostPort();
        environment_["QIMO_SHOP_HOST"] = shop_.hostPort();
        environment_["QIMO_GATEWAY_HOSTS"] = "127.0.0.2,127.0.0.3";
        environment_["QIMO_GATEWAY_PORT"] = std::to_string(gatewayA_->port());
        environment_["QIMO_ADMIN_ADDR"] = "127.0.0.1:" + std::to_string(adminPort_);
    }

    void startWithAdmin() {
        startService(environment_);
        ASSERT_TRUE(service_->waitUntilListening(adminPort_)) << service_->stdoutText();
    }

    std::optional<testhttp::RawResponse> admin(const std::string& target,
                                               const char* method = "GET") {
        return testhttp::request(adminPort_, method, target);
    }

    // One goods template, one ISBN lookup through a gateway (which probes it), one 404.
    void makeSomeRequests() {
        auto goods = get("/api/goodsTemplate?token=SECRETTOKEN&itemId=ITEM777");
        ASSERT_TRUE(goods);
        ASSERT_EQ(goods->status, 200) << goods->body;
        auto isbn =
            get("/api/outGetImageByIsbn?token=SECRETTOKEN&isbn=9787020002207"
                "&proxyType=CALF_ELEPHANT_PROXY&username=USERNAMEX&password=PASSWORDX");
        ASSERT_TRUE(isbn);
        ASSERT_EQ(isbn->status, 200) << isbn->body;
        auto missing = get("/nowhere?token=SECRETTOKEN");
        ASSERT_TRUE(missing);
        ASSERT_EQ(missing->status, 404);
    }

    std::uint16_t adminPort_ = 0;
    Environment environment_;
    fakes::FakeHttpServer seller_;
    fakes::FakeHttpServer search_;
    fakes::FakeHttpServer shop_;
    std::unique_ptr<fakes::FakeProxy> gatewayA_;
    std::unique_ptr<fakes::FakeProxy> gatewayB_;
};

TEST_F(AdminE2E, HealthAndReadiness) {
    startWithAdmin();
    auto health = admin("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(health->body, "ok\n");
    EXPECT_EQ(health->header("Content-Type"), "text/plain; charset=utf-8");
    auto ready = admin("/readyz");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, 200);

    const std::tuple<const char*, const char*, int> cases[] = {
        {"POST", "/metrics", 405}, {"GET", "/", 404}, {"GET", "/api/goodsTemplate", 404}};
    for (const auto& [method, path, status] : cases) {
        auto response = admin(path, method);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, status) << method << " " << path;
    }
    // The admin routes are not on the public port.
    auto publicMetrics = get("/metrics");
    ASSERT_TRUE(publicMetrics);
    EXPECT_EQ(publicMetrics->status, 404);
}

TEST_F(AdminE2E, MetricsNamesPresentAndNoRequestValueInAnyLabel) {
    startWithAdmin();
    makeSomeRequests();
    auto metrics = admin("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->status, 200);
    EXPECT_EQ(metrics->header("Content-Type"), "text/plain; version=0.0.4");
    const std::string& text = metrics->body;
    for (const char* line : {
             "qimo_http_requests_total{code=\"200\",endpoint=\"goodsTemplate\"} 1\n",
             "qimo_http_requests_total{code=\"200\",endpoint=\"outGetImageByIsbn\"} 1\n",
             "qimo_http_requests_total{code=\"404\",endpoint=\"other\"} 1\n",
             "qimo_http_request_duration_seconds_count{endpoint=\"goodsTemplate\"} 1\n",
             "qimo_http_requests_in_flight 0\n",
             "# TYPE qimo_upstream_exchanges_total counter\n",
             "# TYPE qimo_proxy_probes_total counter\n",
             // One seller exchange, the two searches, the gateway's probe of the shop page.
             "qimo_upstream_exchanges_total{outcome=\"ok\",peer=\"seller\"} 1\n",
             "qimo_upstream_exchanges_total{outcome=\"ok\",peer=\"search\"} 2\n",
             "qimo_upstream_exchanges_total{outcome=\"ok\",peer=\"shop\"} 1\n",
             "qimo_proxy_probes_total{kind=\"gateway\",outcome=\"ok\"} 1\n",
             // Exchanges and probes say "failed" alike.
             "qimo_upstream_exchanges_total{outcome=\"failed\",peer=\"proxy_list\"} 0\n",
             "qimo_proxy_probes_total{kind=\"listed\",outcome=\"failed\"} 0\n",
             "qimo_proxy_health_records{state=\"healthy\"} ",
             "qimo_build_info{version=\"",
             "process_start_time_seconds ",
         }) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    for (const char* secret : kSecrets) EXPECT_EQ(text.find(secret), std::string::npos) << secret;

    // Every label value comes from the fixed sets (or is a status code, a bucket bound, the
    // version).
    const std::set<std::string> allowed{"goodsTemplate", "outGetImageByIsbn",
                                        "other",         "seller",
                                        "search",        "shop",
                                        "proxy_list",    "ok",
                                        "failed",        "gateway",
                                        "listed",        "healthy",
                                        "unhealthy",     "stale",
                                        "+Inf",          "header_timeout",
                                        "idle_timeout",  "write_timeout",
                                        "shed"};
    const std::regex label(R"RE((\w+)="([^"]*)")RE");
    int labelsSeen = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), label);
         it != std::sregex_iterator(); ++it) {
        std::string name = (*it)[1], value = (*it)[2];
        ++labelsSeen;
        if (name == "version") continue;
        if (name == "code" || name == "le") {
            EXPECT_TRUE(value == "+Inf" || std::regex_match(value, std::regex(R"([0-9.]+)")))
                << name << "=" << value;
            continue;
        }
        EXPECT_TRUE(allowed.count(value)) << name << "=" << value;
    }
    EXPECT_GT(labelsSeen, 20);
}

TEST_F(AdminE2E, StatusJsonCarriesCountsAndTheRegistry) {
    startWithAdmin();
    makeSomeRequests();
    auto status = admin("/status.json");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200);
    EXPECT_EQ(status->header("Content-Type"), "application/json");
    for (const char* secret : kSecrets)
        EXPECT_EQ(status->body.find(secret), std::string::npos) << secret;
    Json doc = Json::parse(status->body);
    EXPECT_EQ(doc["version"], "1.0.0");
    EXPECT_EQ(doc["requestsInFlight"], 0);
    std::map<std::string, std::int64_t> counts;
    for (const Json& r : doc["requests"]) {
        counts[r["endpoint"].get<std::string>() + " " + std::to_string(r["code"].get<int>())] =
            r["count"];
    }
    EXPECT_EQ(counts["goodsTemplate 200"], 1);
    EXPECT_EQ(counts["outGetImageByIsbn 200"], 1);
    EXPECT_EQ(counts["other 404"], 1);
    ASSERT_GE(doc["proxies"].size(), 1u);
    for (const Json& p : doc["proxies"]) {
        EXPECT_TRUE(p["host"] == "127.0.0.2" || p["host"] == "127.0.0.3") << p.dump();
        EXPECT_EQ(p["verdict"], "healthy");
        EXPECT_GE(p["successCount"].get<int>(), 1);
    }
}

// The page as a browser renders it: headless Chromium loads /status and prints the DOM.
TEST_F(AdminE2E, StatusPageRendersInABrowser) {
    const char* chromium = "/usr/bin/chromium";
    if (access(chromium, X_OK) != 0) GTEST_SKIP() << "no " << chromium;
    startWithAdmin();
    makeSomeRequests();

    char profile[] = "/tmp/qimo-chromium-XXXXXX";
    ASSERT_NE(mkdtemp(profile), nullptr);
    std::string command =
        std::string("timeout 120 ") + chromium +
        " --headless --no-sandbox --disable-gpu --disable-quic --no-first-run"
        " --disable-background-networking --disable-component-update --disable-sync"
        " --user-data-dir=" +
        profile + " --dump-dom http://127.0.0.1:" + std::to_string(adminPort_) +
        "/status 2>/dev/null";
    std::string dom;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char chunk[4096];
        while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) dom.append(chunk, n);
        pclose(pipe);
    }
    std::filesystem::remove_all(profile);

    ASSERT_NE(dom.find("<table id=\"proxies\">"), std::string::npos) << dom;
    EXPECT_NE(dom.find("<dd id=\"version\">1.0.0</dd>"), std::string::npos);
    EXPECT_NE(dom.find("<dd id=\"answered\">3</dd>"), std::string::npos);
    EXPECT_NE(
        dom.find("<tr><td>goodsTemplate</td><td class=\"n\">200</td><td class=\"n\">1</td></tr>"),
        std::string::npos);
    EXPECT_NE(dom.find("<tr><td>other</td><td class=\"n\">404</td><td class=\"n\">1</td></tr>"),
              std::string::npos);
    const std::regex row(
        R"(<tr><td>127\.0\.0\.[23]</td><td class="healthy">healthy</td><td class="n">[1-9][0-9]*</td>)");
    EXPECT_TRUE(std::regex_search(dom, row)) << dom;
    for (const char* secret : kSecrets) EXPECT_EQ(dom.find(secret), std::string::npos) << secret;
}

TEST_F(AdminE2E, BearerTokensWhenConfigured) {
    environment_["QIMO_API_TOKENS"] = "first-token-0123456789,second-token-0123456789";
    startWithAdmin();
    ASSERT_TRUE(service_->waitForStderr("已加载 2 个访问令牌"));
    auto send = [&](const std::string& method, const std::string& target,
                    const std::string& headers) {
        testhttp::RawConnection connection(port_);
        connection.send(testhttp::requestText(method, target, headers + "Connection: close\r\n"));
        return connection.readResponse();
    };
    const std::string goods = "/api/goodsTemplate?token=t&itemId=1";
    const std::tuple<const char*, std::string, std::string, int> cases[] = {
        {"GET", goods, "", 401},
        {"GET", goods, "Authorization: Bearer wrong\r\n", 401},
        {"POST", goods, "", 401},  // no token: the method rule is not shown either
        {"GET", "/api/outGetImageByIsbn?token=t", "", 401},
        {"GET", goods, "Authorization: Bearer second-token-0123456789\r\n", 200},
        {"POST", goods, "Authorization: Bearer first-token-0123456789\r\n", 405},
    };
    for (const auto& [method, target, headers, status] : cases) {
        auto response = send(method, target, headers);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, status) << method << " " << target << " " << headers;
        if (status == 401) {
            EXPECT_EQ(response->header("WWW-Authenticate"), "Bearer");
            EXPECT_EQ(response->body,
                      "{\"error\":\"未授权: 缺少或无效的访问令牌\",\"success\":false}\n");
        }
    }
    // Tokens are never logged.
    EXPECT_EQ(service_->stderrText().find("first-token"), std::string::npos);
    EXPECT_EQ(service_->stderrText().find("wrong"), std::string::npos);
}

// With admin tokens the admin port requires one (a bound address other than loopback must have
// them: without, the start stops).
TEST_F(AdminE2E, AdminTokensGuardTheAdminPortAndAreNeededOffLoopback) {
    {
        Environment open = environment_;
        open["QIMO_ADMIN_ADDR"] = "0.0.0.0:" + std::to_string(adminPort_);
        ServiceProcess refused(QIMO_API_BINARY, open);
        EXPECT_EQ(refused.waitForExit(), 2);
        EXPECT_NE(refused.stderrText().find("QIMO_ADMIN_TOKENS"), std::string::npos)
            << refused.stderrText();
        EXPECT_EQ(refused.stdoutText(), "") << "nothing started";
    }
    environment_["QIMO_ADMIN_TOKENS"] = "scrape-token-0123456789";
    startWithAdmin();
    ASSERT_TRUE(service_->waitForStderr("已加载 1 个管理端口令牌"));
    auto ask = [&](const std::string& headers) {
        testhttp::RawConnection connection(adminPort_);
        connection.send(
            testhttp::requestText("GET", "/metrics", headers + "Connection: close\r\n"));
        return connection.readResponse();
    };
    auto refused = ask("");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(refused->header("WWW-Authenticate"), "Bearer");
    EXPECT_EQ(refused->body.find("qimo_"), std::string::npos);
    auto scraped = ask("Authorization: Bearer scrape-token-0123456789\r\n");
    ASSERT_TRUE(scraped);
    EXPECT_EQ(scraped->status, 200);
    EXPECT_NE(scraped->body.find("qimo_http_connections "), std::string::npos);
    EXPECT_EQ(service_->stderrText().find("scrape-token"), std::string::npos);
}

TEST_F(AdminE2E, ClientProxyOutsideTheAllowListIsRefusedBeforeAnyConnection) {
    fakes::FakeProxy allowedProxy;  // on 127.0.0.1
    fakes::FakeProxy::Options elsewhere;
    elsewhere.bindAddress = "127.0.0.7";
    fakes::FakeProxy refusedProxy(elsewhere);
    environment_["QIMO_CLIENT_PROXY_ALLOW"] = "*.proxies.test, 127.0.0.1/32";
    startWithAdmin();

    auto refused = get("/api/goodsTemplate?token=t&itemId=1&proxy=http://u:pw@127.0.0.7:" +
                       std::to_string(refusedProxy.port()));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(refused->header("Content-Type"), "application/json");
    EXPECT_EQ(refused->body, "{\"error\":\"代理地址不在允许范围内: 127.0.0.7:" +
                                 std::to_string(refusedProxy.port()) + "\",\"success\":false}\n");
    EXPECT_TRUE(refusedProxy.requests().empty());
    EXPECT_TRUE(seller_.requests().empty());

    auto allowed = get("/api/goodsTemplate?token=t&itemId=1&proxy=" + allowedProxy.url());
    ASSERT_TRUE(allowed);
    EXPECT_EQ(allowed->status, 200) << allowed->body;
    EXPECT_FALSE(allowedProxy.requests().empty());
    // Without a proxy nothing changes.
    auto direct = get("/api/goodsTemplate?token=t&itemId=1");
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->status, 200);
}

TEST_F(AdminE2E, UnusableAllowEntryStopsTheStart) {
    environment_["QIMO_CLIENT_PROXY_ALLOW"] = "*.proxies.test,10.0.0.1/8";
    ServiceProcess process(QIMO_API_BINARY, environment_);
    EXPECT_EQ(process.waitForExit(), 2);
    EXPECT_NE(process.stderrText().find("QIMO_CLIENT_PROXY_ALLOW"), std::string::npos)
        << process.stderrText();
    EXPECT_NE(process.stderrText().find("10.0.0.1/8"), std::string::npos);
}

// A CA bundle that yields no certificate stops the start like any other unusable setting.
TEST_F(AdminE2E, UnusableCertFileStopsTheStart) {
    environment_["SSL_CERT_FILE"] = "/nonexistent/qimo-ca.pem";
    ServiceProcess process(QIMO_API_BINARY, environment_);
    EXPECT_EQ(process.waitForExit(), 2);
    EXPECT_NE(process.stderrText().find(
                  "qimo-api: invalid setting: SSL_CERT_FILE: unusable value "
                  "\"/nonexistent/qimo-ca.pem\": expected a CA bundle file holding a PEM "
                  "certificate\n"),
              std::string::npos)
        << process.stderrText();
}

}  // namespace
}  // namespace qimo::e2e
