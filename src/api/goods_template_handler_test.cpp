#include "api/goods_template_handler.hpp"

#include <gtest/gtest.h>

#include "api/client_proxy_allow.hpp"
#include "fakes/fakes.hpp"
#include "proxy/health_registry.hpp"
#include "proxy/random_source.hpp"
#include "support/run_sync.hpp"

namespace qimo {
namespace {

const std::string kMissingBody =
    R"({"error":"缺少必需参数: token 和 itemid",)"
    R"("example":"GET /api/goodsTemplate?token=xyz789\u0026itemId=123456\u0026proxy=http://proxy:8080",)"
    R"~("success":false,"usage":{"itemId":"商品ID","proxy":"代理地址 (可选)","token":"登录Token (PHPSESSID)"}})~"
    "\n";

class GoodsTemplateHandlerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fakes::testCa();
        marketplace_.sellerHost = seller_.hostPort();
    }

    HandlerOutcome call(const std::string& method, const std::string& query) {
        return getGoodsTemplateHandler(ServiceContext{marketplace_, proxies_, registry_, random_},
                                       HttpRequest{method, "/api/goodsTemplate", query});
    }

    fakes::FakeHttpServer seller_;
    MarketplaceSettings marketplace_ = defaultMarketplaceSettings();
    ProxySettings proxies_ = defaultProxySettings();
    ProxyHealthRegistry registry_;
    RandomSource random_{1};
};

TEST_F(GoodsTemplateHandlerTest, RefusalsAreImmediateAndSilent) {
    struct Case {
        const char* method;
        const char* query;
        int status;
    };
    Case cases[] = {
        {"GET", "", 400},
        {"GET", "token=a", 400},
        {"GET", "itemId=1", 400},
        {"GET", "token=a&itemid=1", 400},  // the name is case-sensitive
        {"GET", "token=&itemId=1", 400},
        {"GET", "token=a&itemId=", 400},
        {"POST", "token=a&itemId=1", 405},
        {"HEAD", "", 405},
    };
    fakes::LogCapture log;
    for (const Case& c : cases) {
        HandlerOutcome outcome = call(c.method, c.query);
        ASSERT_TRUE(std::holds_alternative<HttpResponse>(outcome)) << c.method << " " << c.query;
        const HttpResponse& response = std::get<HttpResponse>(outcome);
        EXPECT_EQ(response.status, c.status) << c.query;
        EXPECT_EQ(response.contentType, "application/json") << c.query;
        if (c.status == 400) {
            EXPECT_EQ(response.body, kMissingBody) << c.query;
        }
    }
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(seller_.requests().empty());
}

TEST_F(GoodsTemplateHandlerTest, SuccessWrapsTheWholeAnswerWithSortedKeys) {
    fakes::ScriptedResponse answer;
    answer.body = R"({"status":1,"data":{"z":[{"b":1,"a":2}],"big":9007199254740993}})";
    seller_.on("/pc/itemInfo/getTplFields", answer);
    fakes::LogCapture log;
    HandlerOutcome outcome = call("GET", "token=t&itemId=42&itemId=43");
    ASSERT_TRUE(std::holds_alternative<DeferredWork>(outcome));
    HttpResponse response = qimo::testing::runSync(std::move(std::get<DeferredWork>(outcome)));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.contentType, "application/json");
    EXPECT_EQ(
        response.body,
        R"({"data":{"data":{"big":9007199254740992,"z":[{"a":2,"b":1}]},"status":1},"success":true})"
        "\n");
    ASSERT_FALSE(log.lines().empty());
    EXPECT_EQ(log.lines()[0], "收到请求 - 商品ID: 42");
    auto requests = seller_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].query.find("itemId=42&"), std::string::npos);
}

TEST_F(GoodsTemplateHandlerTest, FailureIsLoggedAndAnswered500WithTheErrorText) {
    fakes::ScriptedResponse missing;
    missing.status = 404;
    seller_.on("/pc/itemInfo/getTplFields", missing);
    fakes::LogCapture log;
    HandlerOutcome outcome = call("GET", "token=t&itemId=1");
    ASSERT_TRUE(std::holds_alternative<DeferredWork>(outcome));
    HttpResponse response = qimo::testing::runSync(std::move(std::get<DeferredWork>(outcome)));
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body, "{\"error\":\"HTTP错误: 404 - 404 Not Found\",\"success\":false}\n");
    EXPECT_EQ(log.count("获取商品模板失败: HTTP错误: 404 - 404 Not Found"), 1u);
}

// ---- The client's proxy under an allow-list

// The only names these tests resolve. Under .invalid no name server could answer, so a request
// that reaches the proxy by such a name went to the address the check pinned.
boost::asio::awaitable<Result<std::vector<std::string>>> resolveTestNames(std::string host) {
    if (host == "pool.qimo.invalid") co_return std::vector<std::string>{"127.0.0.1"};
    if (host == "twohomed.qimo.invalid")
        co_return std::vector<std::string>{"127.0.0.1", "127.0.0.2"};
    co_return fail("resolve {}: not found", host);
}

TEST_F(GoodsTemplateHandlerTest, AllowListAdmitsOrRefusesTheProxyBeforeAnyConnection) {
    fakes::ScriptedResponse answer;
    answer.body = R"({"status":1})";
    seller_.on("/pc/itemInfo/getTplFields", answer);
    fakes::FakeProxy proxy;
    const std::string port = std::to_string(proxy.port());
    Result<ProxyAllowList> allow = parseProxyAllowList({"127.0.0.1"});
    ASSERT_TRUE(allow);
    ServiceContext context{{marketplace_, proxies_, registry_, random_}, &*allow, resolveTestNames};

    struct Case {
        const char* method;
        std::string query;
        int status;
        std::string error;  // the refusal's text; "" for an answer from the seller
        bool throughProxy;
    };
    const Case cases[] = {
        {"GET", "token=t&itemId=1", 200, "", false},  // no proxy: nothing to check
        {"GET", "token=t&itemId=1&proxy=http://127.0.0.1:" + port, 200, "", true},
        {"GET", "token=t&itemId=1&proxy=http%3A%2F%2Fpool.qimo.invalid%3A" + port, 200, "", true},
        {"GET", "token=t&itemId=1&proxy=http://127.0.0.2:" + port, 400,
         "代理地址不在允许范围内: 127.0.0.2:" + port, false},
        // One of the name's addresses is outside: refused, whichever the exchange would pick.
        {"GET", "token=t&itemId=1&proxy=http://u:secret@twohomed.qimo.invalid:" + port, 400,
         "代理地址不在允许范围内: twohomed.qimo.invalid:" + port, false},
        {"GET", "token=t&itemId=1&proxy=http://unknown.qimo.invalid:" + port, 400,
         "代理地址不在允许范围内: unknown.qimo.invalid:" + port, false},
        // The endpoint's own refusals come first, as without the list.
        {"POST", "token=t&itemId=1&proxy=http://127.0.0.2:" + port, 405, "", false},
        {"GET", "itemId=1&proxy=http://127.0.0.2:" + port, 400, "", false},
    };
    for (const Case& c : cases) {
        const std::size_t sellerBefore = seller_.requests().size();
        const std::size_t proxyBefore = proxy.requests().size();
        fakes::LogCapture log;
        HandlerOutcome outcome =
            getGoodsTemplateHandler(context, HttpRequest{c.method, "/api/goodsTemplate", c.query});
        HttpResponse response =
            std::holds_alternative<DeferredWork>(outcome)
                ? qimo::testing::runSync(std::move(std::get<DeferredWork>(outcome)))
                : std::get<HttpResponse>(outcome);
        EXPECT_EQ(response.status, c.status) << c.method << " " << c.query;
        const bool served = c.status == 200;
        EXPECT_EQ(seller_.requests().size(), sellerBefore + (served ? 1 : 0)) << c.query;
        EXPECT_EQ(proxy.requests().size(), proxyBefore + (c.throughProxy ? 1 : 0)) << c.query;
        EXPECT_EQ(log.contains("收到请求"), served) << c.query;
        if (!c.error.empty()) {
            EXPECT_EQ(response.body, "{\"error\":\"" + c.error + "\",\"success\":false}\n");
        }
    }
}

}  // namespace
}  // namespace qimo
