/*
 * Checks that the type name alone decides which proxy source is contacted and which of the
 * client's values reach it. A fake shop, list service and gateway stand behind one context, and
 * the tests read the fakes' connection and request records to prove that the source not chosen
 * stayed untouched.
 */
#include "proxy/proxy_selection.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fakes/fakes.hpp"
#include "support/proxy_test_support.hpp"
#include "support/run_sync.hpp"

namespace qimo {
namespace {

using fakes::FakeProxy;
using namespace qimo::testing_support;

class ProxyTypeManager : public ::testing::Test {
  protected:
    void SetUp() override {
        fakes::testCa();
        answerFrontPage(shop_);
        settings_ = settingsFor(shop_);
        settings_.proxies.proxyListBaseURL = list_.baseUrl();
        settings_.proxies.gatewayHosts = {"127.0.0.6"};
        // The gateway fake is a member, so it is already built when SetUp runs and its port can be
        // read here.
        settings_.proxies.gatewayPort = gateway_.port();
    }

    fakes::FakeHttpServer shop_;
    fakes::FakeHttpServer list_{plainHttp()};
    FakeProxy gateway_{proxyOn("127.0.0.6")};
    TestSettings settings_;
    // A registry and random source of the fixture's own: no case sees another's records.
    ProxyHealthRegistry registry_;
    RandomSource random_;

    ProxyContext context() {
        return ProxyContext{settings_.marketplace, settings_.proxies, registry_, random_};
    }
};

class UnsupportedType : public ProxyTypeManager,
                        public ::testing::WithParamInterface<std::string> {};

TEST_P(UnsupportedType, IsRefusedWithoutContactingAnything) {
    const Result<std::string> proxy =
        testing::runSync(proxyTypeManager(context(), GetParam(), "u", "p", "mc"));
    ASSERT_FALSE(proxy.has_value());
    EXPECT_EQ(proxy.error().message, "不支持的代理类型: " + GetParam());
    EXPECT_EQ(gateway_.connectionsTotal(), 0u);
    EXPECT_TRUE(list_.requests().empty());
}

// Most of these differ from a valid name only in case or by a trailing blank, so they fail if the
// comparison ever starts to fold case or trim.
INSTANTIATE_TEST_SUITE_P(Names, UnsupportedType,
                         ::testing::Values("tail_proxy", "", "calf_elephant_proxy", "TAIL_PROXY ",
                                           "Calf_Elephant_Proxy", "SOCKS5"));

TEST_F(ProxyTypeManager, GatewayTypeIgnoresMachineCode) {
    const Result<std::string> proxy =
        testing::runSync(proxyTypeManager(context(), "CALF_ELEPHANT_PROXY", "", "", "machine-7"));
    ASSERT_TRUE(proxy.has_value()) << proxy.error().message;
    // Empty credentials still leave their separators in the address, hence the bare ":@" before
    // the host.
    EXPECT_EQ(*proxy, "http://:@127.0.0.6:" + std::to_string(gateway_.port()));
    // The one connection is the probe of the single configured gateway.
    EXPECT_EQ(gateway_.connectionsTotal(), 1u);
    EXPECT_TRUE(list_.requests().empty());
}

TEST_F(ProxyTypeManager, TailTypeUsesMachineCodeOnly) {
    FakeProxy listed(proxyOn("127.0.6.1"));
    // The list holds one entry and the registry has no record of it, so it has to be probed before
    // it can be returned.
    list_.on("/api/proxies/get_proxy", answer(200, listed.hostPort()));
    const Result<std::string> proxy = testing::runSync(
        proxyTypeManager(context(), "TAIL_PROXY", "ignored-user", "ignored-pw", "machine-9"));
    ASSERT_TRUE(proxy.has_value()) << proxy.error().message;
    EXPECT_EQ(*proxy, "http://" + listed.hostPort());
    const auto seen = list_.requests("/api/proxies/get_proxy");
    ASSERT_EQ(seen.size(), 1u);
    // The closing & proves the value ends there; the sign parameter follows it in name order.
    EXPECT_NE(seen[0].query.find("machine_code=machine-9&"), std::string::npos) << seen[0].query;
    EXPECT_EQ(gateway_.connectionsTotal(), 0u);
    // The probe's request carries no credentials, so the user name and password given above did
    // not leak into the tail path.
    EXPECT_EQ(listed.requests().at(0).header("Proxy-Authorization"), "");
}

}  // namespace
}  // namespace qimo
