#include "proxy/gateway_proxies.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fakes/fakes.hpp"
#include "proxy/random_source.hpp"
#include "support/proxy_test_support.hpp"
#include "support/run_sync.hpp"

namespace qimo {
namespace {

using fakes::FakeProxy;
using namespace qimo::testing_support;

struct AddressCase {
    std::string name;
    std::string username;
    std::string password;
    std::string address;
};

void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }

class CalfElephantAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(CalfElephantAddress, FormEncodesAccount) {
    ProxySettings settings = defaultProxySettings();
    settings.gatewayPort = 10030;
    const AddressCase& c = GetParam();
    EXPECT_EQ(calfElephantProxyAddress(settings, c.username, c.password, "gw1.example"), c.address);
}

INSTANTIATE_TEST_SUITE_P(
    Accounts, CalfElephantAddress,
    ::testing::Values(AddressCase{"Plain", "user01", "Pass-word_9.~",
                                  "http://user01:Pass-word_9.~@gw1.example:10030"},
                      AddressCase{"Reserved", "u@s:er x", "p@ss: w/#+",
                                  "http://u%40s%3Aer%20x:p%40ss%3A%20w%2F%23%2B@gw1.example:10030"},
                      AddressCase{"Empty", "", "", "http://:@gw1.example:10030"},
                      AddressCase{"Utf8", "用户", "%",
                                  "http://%E7%94%A8%E6%88%B7:%25@gw1.example:10030"}),
    [](const ::testing::TestParamInfo<AddressCase>& info) { return info.param.name; });

// Four gateways on four loopback addresses and one shared port, as the vendor's gateways share
// theirs; every probe ends at the fake shop.
class Gateways : public ::testing::Test {
  protected:
    static constexpr std::array<const char*, 4> kHosts{"127.0.0.2", "127.0.0.3", "127.0.0.4",
                                                       "127.0.0.5"};

    void SetUp() override {
        fakes::testCa();
        answerFrontPage(shop_);
        startGateways(std::nullopt);
    }

    // The first gateway takes a free port; the others bind the same number on their addresses.
    // Should another program hold that number on one of them, start over.
    void startGateways(std::optional<std::pair<std::string, std::string>> credentials) {
        for (int attempt = 0; attempt < 20; ++attempt) {
            gateways_.clear();
            try {
                std::uint16_t port = 0;
                for (const char* host : kHosts) {
                    FakeProxy::Options options = proxyOn(host, FakeProxy::Mode::Forward, port);
                    options.credentials = credentials;
                    gateways_.push_back(std::make_unique<FakeProxy>(options));
                    port = gateways_.back()->port();
                }
                settings_ = settingsFor(shop_);
                settings_.proxies.gatewayHosts.assign(kHosts.begin(), kHosts.end());
                settings_.proxies.gatewayPort = port;
                return;
            } catch (const std::exception&) {
            }
        }
        FAIL() << "no port free on all four gateway addresses";
    }

    FakeProxy& gateway(std::string_view host) {
        for (std::size_t i = 0; i < kHosts.size(); ++i) {
            if (host == kHosts[i]) {
                return *gateways_[i];
            }
        }
        throw std::out_of_range(std::string(host));
    }

    std::size_t probes() const {
        std::size_t total = 0;
        for (const auto& g : gateways_) {
            total += g->connectionsTotal();
        }
        return total;
    }

    std::string addressOf(std::string_view host, std::string_view account = "u:p") const {
        return fmt::format("http://{}@{}:{}", account, host, settings_.proxies.gatewayPort);
    }

    // The gateway buildCalfElephantProxyURL will draw first: draw from a source with the seed
    // the fixture's source is then reset to.
    std::string nextDrawnServer() {
        constexpr std::uint64_t kSeed = 4242;
        RandomSource preview(kSeed);
        std::string server = randomServer(
            ProxyContext{settings_.marketplace, settings_.proxies, registry_, preview});
        random_.emplace(kSeed);
        return server;
    }

    ProxyContext context() {
        return ProxyContext{settings_.marketplace, settings_.proxies, registry_, *random_};
    }

    Result<std::string> build(const std::string& username, const std::string& password) {
        return testing::runSync(buildCalfElephantProxyURL(context(), username, password));
    }

    ProxyHealthRegistry registry_;
    std::optional<RandomSource> random_{std::in_place};

    fakes::FakeHttpServer shop_;
    std::vector<std::unique_ptr<FakeProxy>> gateways_;
    TestSettings settings_;
};

TEST_F(Gateways, FirstDrawnPassesWithOneProbe) {
    fakes::LogCapture log;
    const Result<std::string> proxy = build("u", "p");
    ASSERT_TRUE(proxy.has_value()) << proxy.error().message;
    EXPECT_EQ(probes(), 1u);
    std::string used;
    for (const char* host : kHosts) {
        if (gateway(host).connectionsTotal() == 1) {
            used = host;
        }
    }
    EXPECT_EQ(*proxy, addressOf(used));
    EXPECT_EQ(countExact(log, "[INFO] 使用小象代理: " + used), 1u);
    EXPECT_TRUE(linesStartingWith(log, "[WARN]").empty());
}

TEST_F(Gateways, FirstDrawnFailsThenAnotherPasses) {
    const std::string first = nextDrawnServer();
    gateway(first).setMode(FakeProxy::Mode::Refuse407);

    fakes::LogCapture log;
    const Result<std::string> proxy = build("u", "p");
    ASSERT_TRUE(proxy.has_value()) << proxy.error().message;

    EXPECT_EQ(gateway(first).connectionsTotal(), 1u);
    EXPECT_EQ(probes(), 2u);
    std::string second;
    for (const char* host : kHosts) {
        if (host != first && gateway(host).connectionsTotal() == 1) {
            second = host;
        }
    }
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(*proxy, addressOf(second));
    const auto warned =
        linesStartingWith(log, "[WARN] 代理 " + first + " 检测失败: 代理连接失败: ");
    EXPECT_EQ(warned.size(), 1u);
    EXPECT_EQ(countExact(log, "[INFO] 切换到可用代理: " + second), 1u);
    EXPECT_EQ(linesStartingWith(log, "[INFO] 使用小象代理").size(), 0u);
}

TEST_F(Gateways, AllFailAfterFourProbes) {
    for (const char* host : kHosts) {
        gateway(host).setMode(FakeProxy::Mode::Refuse407);
    }
    fakes::LogCapture log;
    const Result<std::string> proxy = build("acct", "s3cretPw");
    ASSERT_FALSE(proxy.has_value());
    EXPECT_EQ(proxy.error().message, "所有可用的小象代理服务器都检测失败");

    // Each gateway probed exactly once.
    for (const char* host : kHosts) {
        EXPECT_EQ(gateway(host).connectionsTotal(), 1u) << host;
    }
    // One line with the cause for the drawn gateway, one bare line for each of the others.
    std::set<std::string> named;
    std::size_t withCause = 0;
    std::size_t bare = 0;
    for (const char* host : kHosts) {
        const std::string line = "[WARN] 代理 " + std::string(host) + " 检测失败";
        const std::size_t hostWithCause = linesStartingWith(log, line + ": 代理连接失败: [").size();
        const std::size_t hostBare = countExact(log, line);
        EXPECT_EQ(hostWithCause + hostBare, 1u) << host;
        withCause += hostWithCause;
        bare += hostBare;
    }
    EXPECT_EQ(withCause, 1u);
    EXPECT_EQ(bare, 3u);
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(line.find("s3cretPw"), std::string::npos) << line;
    }
}

TEST_F(Gateways, SingleConfiguredGatewayFails) {
    settings_.proxies.gatewayHosts = {kHosts[0]};
    gateway(kHosts[0]).setMode(FakeProxy::Mode::Close);
    fakes::LogCapture log;
    const Result<std::string> proxy = build("u", "p");
    ASSERT_FALSE(proxy.has_value());
    EXPECT_EQ(proxy.error().message, "所有小象代理服务器都不可用");
    EXPECT_EQ(probes(), 1u);
    EXPECT_EQ(linesStartingWith(log, "[WARN] 代理 127.0.0.2 检测失败: 代理连接失败: ").size(), 1u);
}

TEST_F(Gateways, NoGatewayConfiguredFailsWithoutProbe) {
    settings_.proxies.gatewayHosts.clear();
    const Result<std::string> proxy = build("u", "p");
    ASSERT_FALSE(proxy.has_value());
    EXPECT_EQ(proxy.error().message, "所有小象代理服务器都不可用");
    EXPECT_EQ(probes(), 0u);
}

TEST_F(Gateways, FailoverNeverProbesFailedServer) {
    for (int i = 0; i < 12; ++i) {
        const Result<std::string> proxy =
            testing::runSync(tryNextCalfElephantProxy(context(), "u", "p", kHosts[1]));
        ASSERT_TRUE(proxy.has_value()) << proxy.error().message;
        EXPECT_NE(*proxy, addressOf(kHosts[1]));
    }
    EXPECT_EQ(gateway(kHosts[1]).connectionsTotal(), 0u);
    EXPECT_EQ(probes(), 12u);
}

// "@", ":", "+" and spaces in the account travel percent-encoded in the address and reach the
// gateway decoded, as Basic proxy credentials.
TEST_F(Gateways, ReservedCharactersReachGatewayDecoded) {
    const std::string username = "u@s:er x";
    const std::string password = "p@ss:w%rd +";
    startGateways(std::pair{username, password});
    const Result<std::string> proxy = build(username, password);
    ASSERT_TRUE(proxy.has_value()) << proxy.error().message;
    EXPECT_TRUE(proxy->starts_with("http://u%40s%3Aer%20x:p%40ss%3Aw%25rd%20%2B@")) << *proxy;
    ASSERT_EQ(probes(), 1u);
    for (const auto& g : gateways_) {
        for (const auto& request : g->requests()) {
            EXPECT_EQ(basicCredentials(request.header("Proxy-Authorization")),
                      username + ":" + password);
        }
    }
}

TEST_F(Gateways, EmptyAccountIsProbedLikeAnyOther) {
    const Result<std::string> proxy = build("", "");
    ASSERT_TRUE(proxy.has_value()) << proxy.error().message;
    EXPECT_TRUE(proxy->starts_with("http://:@127.0.0.")) << *proxy;
    EXPECT_EQ(probes(), 1u);
}

}  // namespace
}  // namespace qimo
