#include "proxy/health_probe.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <ostream>
#include <regex>
#include <string>

#include "base/descriptor_budget.hpp"
#include "fakes/fakes.hpp"
#include "proxy/health_registry.hpp"
#include "support/proxy_test_support.hpp"
#include "support/run_sync.hpp"

namespace qimo {
namespace {

using fakes::FakeProxy;
using namespace qimo::testing_support;

struct ProbeCase {
    std::string name;
    FakeProxy::Mode mode;
    int shopStatus;
    std::string proxyHost;  // own host per case: each probe is recorded under its host
    std::string error;      // "" for success; otherwise the expected error text or its prefix
    bool errorIsPrefix;
};

void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class CheckProxyHealth : public ::testing::TestWithParam<ProbeCase> {
  protected:
    void SetUp() override { fakes::testCa(); }
};

TEST_P(CheckProxyHealth, ProbesShopThroughProxyAndRecordsOnce) {
    const ProbeCase& c = GetParam();
    fakes::FakeHttpServer shop;
    answerFrontPage(shop, c.shopStatus);
    FakeProxy proxy(proxyOn(c.proxyHost, c.mode));
    const TestSettings settings = settingsFor(shop);
    ProxyHealthRegistry registry;
    RandomSource random;
    const ProxyContext context{settings.marketplace, settings.proxies, registry, random};
    // The password must never show up in an error text.
    const std::string proxyURL = "http://acct:s3cretPw@" + proxy.hostPort();

    fakes::LogCapture log;
    const Status probed = testing::runSync(checkProxyHealth(context, proxyURL));

    const std::optional<ProxyHealth> health = registry.proxyHealthOf(c.proxyHost);
    ASSERT_TRUE(health.has_value());
    if (c.error.empty()) {
        ASSERT_TRUE(probed.has_value()) << probed.error().message;
        EXPECT_TRUE(health->IsHealthy);
        EXPECT_EQ(health->SuccessCount, 1);
        EXPECT_GT(health->ResponseTime, std::chrono::nanoseconds::zero());
        const std::string prefix = "[DEBUG] 代理 " + c.proxyHost + " 检测成功, 响应时间: ";
        const auto debug = linesStartingWith(log, prefix);
        ASSERT_EQ(debug.size(), 1u);
        // The duration in its plain form, such as 3.5ms or 1.2s.
        EXPECT_TRUE(std::regex_match(debug[0].substr(prefix.size()),
                                     std::regex("[0-9]+(\\.[0-9]+)?(ns|µs|ms|s)")))
            << debug[0];
    } else {
        ASSERT_FALSE(probed.has_value());
        const std::string& text = probed.error().message;
        if (c.errorIsPrefix) {
            EXPECT_TRUE(text.starts_with(c.error)) << text;
        } else {
            EXPECT_EQ(text, c.error);
        }
        EXPECT_EQ(text.find("s3cretPw"), std::string::npos) << text;
        EXPECT_FALSE(health->IsHealthy);
        EXPECT_EQ(health->FailCount, 1);
        EXPECT_TRUE(linesStartingWith(log, "[DEBUG]").empty());
    }

    // The probe asks for the shop's front page through a tunnel, with nothing of a browser.
    if (c.mode == FakeProxy::Mode::Forward) {
        const auto seen = shop.requests("/");
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, "GET");
        EXPECT_EQ(seen[0].header("Cookie"), "");
        EXPECT_EQ(seen[0].header("Referer"), "");
        const auto tunnelled = proxy.requests();
        ASSERT_EQ(tunnelled.size(), 1u);
        EXPECT_EQ(tunnelled[0].method, "CONNECT");
        EXPECT_EQ(tunnelled[0].target, shop.hostPort());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, CheckProxyHealth,
    ::testing::Values(ProbeCase{"ShopAnswers200", FakeProxy::Mode::Forward, 200, "127.0.1.1", "",
                                false},
                      ProbeCase{"ShopAnswers403", FakeProxy::Mode::Forward, 403, "127.0.1.2",
                                "代理响应状态码错误: 403", false},
                      ProbeCase{"ShopAnswers500", FakeProxy::Mode::Forward, 500, "127.0.1.3",
                                "代理响应状态码错误: 500", false},
                      ProbeCase{"ProxyRefuses407", FakeProxy::Mode::Refuse407, 200, "127.0.1.4",
                                "代理连接失败: [", true},
                      ProbeCase{"ProxyClosesAtOnce", FakeProxy::Mode::Close, 200, "127.0.1.5",
                                "代理连接失败: [", true}),
    [](const ::testing::TestParamInfo<ProbeCase>& info) { return info.param.name; });

TEST(CheckProxyHealthUnreachable, NothingListeningFailsAndRecords) {
    fakes::testCa();
    fakes::FakeHttpServer shop;
    answerFrontPage(shop);
    const TestSettings settings = settingsFor(shop);
    ProxyHealthRegistry registry;
    RandomSource random;
    const ProxyContext context{settings.marketplace, settings.proxies, registry, random};
    const std::string proxyURL =
        "http://acct:s3cretPw@127.0.0.1:" + std::to_string(fakes::closedPort());
    const Status probed = testing::runSync(checkProxyHealth(context, proxyURL));
    ASSERT_FALSE(probed.has_value());
    EXPECT_TRUE(probed.error().message.starts_with("代理连接失败: [")) << probed.error().message;
    EXPECT_EQ(probed.error().message.find("s3cretPw"), std::string::npos);
    EXPECT_TRUE(shop.requests().empty());
    const std::optional<ProxyHealth> health = registry.proxyHealthOf("127.0.0.1");
    ASSERT_TRUE(health.has_value());
    EXPECT_EQ(health->FailCount, 1);
}

// A probe that never went out, for want of a descriptor of this process's own, says nothing about
// the proxy: it fails, and no record is made.
TEST(CheckProxyHealthWithoutDescriptors, FailsAndRecordsNothing) {
    fakes::testCa();
    fakes::FakeHttpServer shop;
    answerFrontPage(shop);
    FakeProxy proxy(proxyOn("127.0.1.9", FakeProxy::Mode::Forward));
    const TestSettings settings = settingsFor(shop);
    ProxyHealthRegistry registry;
    RandomSource random;
    const ProxyContext context{settings.marketplace, settings.proxies, registry, random};
    DescriptorBudget& budget = processDescriptors();
    budget.setCapacity(0);
    const Status probed = testing::runSync(checkProxyHealth(context, "http://" + proxy.hostPort()));
    budget.setCapacity(std::numeric_limits<std::size_t>::max());
    ASSERT_FALSE(probed.has_value());
    EXPECT_NE(probed.error().message.find("no file descriptor free within 10s"), std::string::npos)
        << probed.error().message;
    EXPECT_FALSE(registry.proxyHealthOf("127.0.1.9").has_value());
    EXPECT_TRUE(shop.requests().empty());
}

}  // namespace
}  // namespace qimo
