/*
 * Calls the ISBN endpoint's handler directly, with no server in front, and checks the answers it
 * gives before a search starts: the usage text, the refusal of a method and the failure of an
 * unknown proxy type. The variant a call returns is part of what is tested: an HttpResponse was
 * decided at once, while DeferredWork has to be run with runSync before there is a response to
 * look at. The fixture points the marketplace settings at a fake server, whose request list shows
 * whether a search went out.
 */
#include "api/isbn/handler.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "fakes/fakes.hpp"
#include "proxy/health_registry.hpp"
#include "proxy/random_source.hpp"
#include "support/run_sync.hpp"

namespace qimo {
namespace {

class IsbnHandlerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fakes::testCa();
        marketplace_.searchHost = search_.hostPort();
        marketplace_.shopHost = search_.hostPort();
    }

    // The context and the request are temporaries that end with this call, while deferred work
    // runs later. What the work still needs has to be copied into it or live in the fixture's
    // members.
    HandlerOutcome call(const std::string& method, const std::string& query) {
        return getOutGetImageByIsbnHandler(
            ServiceContext{marketplace_, proxies_, registry_, random_},
            HttpRequest{method, "/api/outGetImageByIsbn", query});
    }

    fakes::FakeHttpServer search_;
    MarketplaceSettings marketplace_ = defaultMarketplaceSettings();
    ProxySettings proxies_ = defaultProxySettings();
    ProxyHealthRegistry registry_;
    RandomSource random_{1};
};

TEST_F(IsbnHandlerTest, MissingTokenOrIsbnGetsTheUsageOfAllSixParameters) {
    fakes::LogCapture log;
    // "token=a&ISBN=1" counts as missing because names are matched by case, and "token=&isbn=1"
    // because an empty value is treated like an absent one.
    for (const char* query : {"", "token=a", "isbn=1", "token=a&ISBN=1", "token=&isbn=1"}) {
        HandlerOutcome outcome = call("GET", query);
        ASSERT_TRUE(std::holds_alternative<HttpResponse>(outcome)) << query;
        const HttpResponse& response = std::get<HttpResponse>(outcome);
        EXPECT_EQ(response.status, 400) << query;
        EXPECT_EQ(response.contentType, "application/json");
        ASSERT_TRUE(response.body.ends_with("}\n"));
        Json body = Json::parse(response.body);
        EXPECT_EQ(body["success"], false);
        EXPECT_EQ(body["error"], "缺少必需参数: token 和 isbn");
        EXPECT_TRUE(
            body["example"].get<std::string>().starts_with("GET /api/outGetImageByIsbn?token="));
        const Json& usage = body["usage"];
        EXPECT_EQ(usage["token"], "登录Token (PHPSESSID)");
        EXPECT_EQ(usage["isbn"], "isbn");
        for (const char* name : {"proxyType", "username", "password", "machineCode"}) {
            EXPECT_TRUE(usage.contains(name) && !usage[name].get<std::string>().empty()) << name;
        }
        EXPECT_EQ(usage.size(), 6u);
    }
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(IsbnHandlerTest, NonGetIsRefusedAtOnce) {
    HandlerOutcome outcome = call("POST", "token=a&isbn=1&proxyType=TAIL_PROXY");
    ASSERT_TRUE(std::holds_alternative<HttpResponse>(outcome));
    EXPECT_EQ(std::get<HttpResponse>(outcome).status, 405);
}

TEST_F(IsbnHandlerTest, AnUnsupportedProxyTypeFailsBeforeTheReceiptAndAnySearch) {
    struct Case {
        const char* query;
        const char* error;
    };
    // An absent proxyType reads as "", so the first message ends right after its colon. The other
    // two differ from a known name by case or are simply unknown.
    Case cases[] = {
        {"token=a&isbn=978", "不支持的代理类型: "},
        {"token=a&isbn=978&proxyType=tail_proxy&machineCode=m", "不支持的代理类型: tail_proxy"},
        {"token=a&isbn=978&proxyType=Calf_Elephant_Proxy", "不支持的代理类型: Calf_Elephant_Proxy"},
    };
    fakes::LogCapture log;
    for (const Case& c : cases) {
        HandlerOutcome outcome = call("GET", c.query);
        ASSERT_TRUE(std::holds_alternative<DeferredWork>(outcome)) << c.query;
        HttpResponse response = qimo::testing::runSync(std::move(std::get<DeferredWork>(outcome)));
        EXPECT_EQ(response.status, 500) << c.query;
        Json body = Json::parse(response.body);
        EXPECT_EQ(body["error"], c.error) << c.query;
        EXPECT_EQ(body["success"], false);
    }
    EXPECT_EQ(log.count("收到请求"), 0u);
    EXPECT_TRUE(search_.requests().empty());
}

}  // namespace
}  // namespace qimo
