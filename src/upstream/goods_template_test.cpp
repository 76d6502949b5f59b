#include "upstream/goods_template.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "fakes/fakes.hpp"
#include "support/run_sync.hpp"
#include "upstream/marketplace.hpp"

namespace qimo {
namespace {

constexpr const char* kTplPath = "/pc/itemInfo/getTplFields";

fakes::ScriptedResponse reply(int status, std::string body, fakes::HeaderList headers = {}) {
    fakes::ScriptedResponse response;
    response.status = status;
    response.body = std::move(body);
    response.headers = std::move(headers);
    return response;
}

std::int64_t nowSeconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

class GoodsTemplateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fakes::testCa();  // before the first exchange: the trust store is read once
        settings_.sellerHost = seller_.hostPort();
    }

    Result<Json> lookup(const std::string& itemId = "123456", const std::string& proxy = "") {
        return testing::runSync(outGetGoodsTplMsgLinux({"tok", itemId, proxy}, {settings_}));
    }

    fakes::FakeHttpServer seller_;
    MarketplaceSettings settings_ = defaultMarketplaceSettings();
};

TEST_F(GoodsTemplateTest, JudgesTheAnswer) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string error;  // empty: success expected; ends in "*": a prefix
    };
    Case cases[] = {
        {"status 1", 200, R"({"status":1,"data":{"b":2,"a":1}})", ""},
        {"status 1.0", 200, R"({"status":1.0})", ""},
        {"status 0", 200, R"({"status":0,"msg":"x","n":{"k":[1,"a"]}})",
         "API返回错误: map[msg:x n:map[k:[1 a]] status:0]"},
        {"status as text", 200, R"({"status":"1"})", "API返回错误: map[status:1]"},
        {"status true", 200, R"({"status":true})", "API返回错误: map[status:true]"},
        {"status 2", 200, R"({"status":2})", "API返回错误: map[status:2]"},
        {"no status", 200, R"({})", "API返回错误: map[]"},
        {"null", 200, "null", "API返回错误: map[]"},
        {"empty body", 200, "", "解析JSON失败: *"},
        {"array", 200, "[1]", "解析JSON失败: *"},
        {"number", 200, "1", "解析JSON失败: *"},
        {"html", 200, "<html></html>", "解析JSON失败: *"},
        {"not found", 404, "", "HTTP错误: 404 - 404 Not Found"},
        {"server error with a good body", 500, R"({"status":1})",
         "HTTP错误: 500 - 500 Internal Server Error"},
    };
    for (const Case& c : cases) {
        seller_.on(kTplPath, reply(c.status, c.body));
        Result<Json> result = lookup();
        if (c.error.empty()) {
            ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().text();
            EXPECT_EQ(*result, Json::parse(c.body)) << c.name;
        } else if (c.error.ends_with("*")) {
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_TRUE(result.error().text().starts_with(c.error.substr(0, c.error.size() - 1)))
                << c.name << ": " << result.error().text();
            EXPECT_NE(result.error().cause, nullptr)
                << c.name << ": the parse error stays attached";
        } else {
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_EQ(result.error().text(), c.error) << c.name;
        }
    }
}

TEST_F(GoodsTemplateTest, ARedirectToAnHtmlLoginPageIsAParseFailure) {
    seller_.on(kTplPath, reply(302, "", {{"Location", "/login"}}));
    seller_.on("/login",
               reply(200, "<!DOCTYPE html><html>登录</html>", {{"Content-Type", "text/html"}}));
    Result<Json> result = lookup();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().text().starts_with("解析JSON失败: ")) << result.error().text();
    EXPECT_EQ(seller_.requests("/login").size(), 1u);
}

TEST_F(GoodsTemplateTest, SendsTheQueryInOrderAndTheMarketplaceHeaders) {
    seller_.on(kTplPath, reply(200, R"({"status":1})"));
    std::int64_t before = nowSeconds();
    ASSERT_TRUE(lookup("123456").has_value());
    std::int64_t after = nowSeconds();

    auto requests = seller_.requests(kTplPath);
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "GET");
    ASSERT_TRUE(request.query.starts_with("isClone=1&itemId=123456&v=")) << request.query;
    std::int64_t v =
        std::stoll(request.query.substr(std::string("isClone=1&itemId=123456&v=").size()));
    EXPECT_GE(v, before);
    EXPECT_LE(v, after);

    EXPECT_EQ(request.header("Cookie"), "PHPSESSID=tok");
    EXPECT_EQ(request.headerCount("Cookie"), 1u);
    EXPECT_EQ(request.header("Referer"), "https://" + seller_.hostPort() + "/");
    EXPECT_EQ(request.header("Origin"), "https://" + seller_.hostPort());
    for (const auto& [name, value] : browserHeaders()) {
        EXPECT_EQ(request.header(name), value) << name;
    }
}

TEST_F(GoodsTemplateTest, AnItemIdWithSeparatorsGoesOutAsOneValue) {
    seller_.on(kTplPath, reply(200, R"({"status":1})"));
    ASSERT_TRUE(lookup("5&isClone=0#x").has_value());
    auto requests = seller_.requests(kTplPath);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].query.starts_with("isClone=1&itemId=5%26isClone%3D0%23x&v="))
        << requests[0].query;
}

TEST_F(GoodsTemplateTest, WithoutATokenNothingIsSent) {
    Result<Json> result = testing::runSync(outGetGoodsTplMsgLinux({"", "1", ""}, {settings_}));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), "请先登录获取Token");
    EXPECT_EQ(seller_.requests().size(), 0u);
}

TEST_F(GoodsTemplateTest, ATransportFailureIsTheErrorListOfTheExchange) {
    settings_.sellerHost = "127.0.0.1:" + std::to_string(fakes::closedPort());
    Result<Json> result = lookup();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().text().starts_with("请求失败: [")) << result.error().text();
    EXPECT_TRUE(result.error().text().ends_with("]")) << result.error().text();
    EXPECT_NE(result.error().text().find("connection refused"), std::string::npos);
}

TEST_F(GoodsTemplateTest, LogsTheUrlAndTheProxyWithItsPasswordMasked) {
    fakes::FakeProxy::Options options;
    options.credentials = std::pair<std::string, std::string>{"user", "s3cret"};
    fakes::FakeProxy proxy(options);
    seller_.on(kTplPath, reply(200, R"({"status":1,"via":"proxy"})"));
    fakes::LogCapture log;
    std::string proxyUrl = "http://user:s3cret@" + proxy.hostPort();
    Result<Json> result = lookup("77", proxyUrl);
    ASSERT_TRUE(result.has_value()) << result.error().text();
    EXPECT_EQ((*result)["via"], "proxy");

    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("请求URL: https://" + seller_.hostPort() +
                                     "/pc/itemInfo/getTplFields?itemId=77&isClone=1&v="))
        << lines[0];
    EXPECT_EQ(lines[1], "使用代理: http://user:xxxxx@" + proxy.hostPort());
    for (const auto& line : lines) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;

    // The exchange went through the proxy's tunnel.
    auto seen = proxy.requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].method, "CONNECT");
}

TEST_F(GoodsTemplateTest, NoProxyLineWithoutAProxy) {
    seller_.on(kTplPath, reply(200, R"({"status":1})"));
    fakes::LogCapture log;
    ASSERT_TRUE(lookup().has_value());
    EXPECT_EQ(log.count("使用代理"), 0u);
    EXPECT_EQ(log.count("请求URL: "), 1u);
}

// The logged form is the address as parsed; a password never shows, whatever it holds, and a
// text that does not parse is redacted.
TEST(HideCredentials, MaskedHidesThePasswordWhateverItHolds) {
    struct Case {
        const char* proxy;
        const char* masked;
    };
    Case cases[] = {
        {"http://user:pass@host:8080", "http://user:xxxxx@host:8080"},
        {"http://user:p@ss:w@host:8080/", "http://user:xxxxx@host:8080"},
        {"http://user@host:8080", "http://user@host:8080"},
        {"http://host:8080", "http://host:8080"},
        {"http://:pw@host", "http://:xxxxx@host:80"},
        {"http://us%20er:p%2Fw@host:1", "http://us+er:xxxxx@host:1"},
        // A password with "/", "?" or "#" in it does not parse: the whole user-info goes.
        {"http://user:pa/ss@host:1", "http://***@host:1"},
        {"http://user:pa?ss@host:1", "http://***@host:1"},
        {"http://user:pa#ss@host:1", "http://***@host:1"},
        {"user:pass@host:1", "***@host:1"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hideCredentials(c.proxy, CredentialForm::masked), c.masked) << c.proxy;
}

}  // namespace
}  // namespace qimo
