#include "proxy/proxy_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include "fakes/fakes.hpp"
#include "proxy/health_registry.hpp"
#include "support/proxy_test_support.hpp"
#include "support/run_sync.hpp"

namespace qimo {
namespace {

using fakes::FakeProxy;
using namespace qimo::testing_support;
using namespace std::chrono_literals;

constexpr const char* kListPath = "/api/proxies/get_proxy";

struct SignCase {
    std::string salt;
    std::string machineCode;
    std::string sign;  // md5sum of salt + machineCode + salt
};

void PrintTo(const SignCase& c, std::ostream* os) { *os << c.machineCode; }

class ProxyListSign : public ::testing::TestWithParam<SignCase> {};

TEST_P(ProxyListSign, IsMd5OfSaltedRawMachineCode) {
    ProxySettings settings = defaultProxySettings();
    settings.signSalt = GetParam().salt;
    const Result<std::string> sign = proxyListSign(settings, GetParam().machineCode);
    ASSERT_TRUE(sign.has_value());
    EXPECT_EQ(*sign, GetParam().sign);
}

INSTANTIATE_TEST_SUITE_P(
    KnownDigests, ProxyListSign,
    ::testing::Values(SignCase{"1234", "mc&1 #x", "5de66695340d35fee686a436ab55f987"},
                      SignCase{"0000", "abc", "6440c15dd346eca2c2915c600913a177"},
                      SignCase{"9876", "", "91f6f11cd03de7577dd00e0594a769b4"}));

// A plain-HTTP fake of the proxy-list service and a fake shop that every probe ends at.
class ProxyList : public ::testing::Test {
  protected:
    void SetUp() override {
        fakes::testCa();
        answerFrontPage(shop_);
        settings_ = settingsFor(shop_);
        settings_.proxies.proxyListBaseURL = list_.baseUrl();
    }

    void answerList(int status, std::string body) {
        list_.on(kListPath, answer(status, std::move(body)));
    }

    fakes::FakeHttpServer shop_;
    fakes::FakeHttpServer list_{plainHttp()};
    TestSettings settings_;
    // A registry and random source of the fixture's own: no case sees another's records.
    ProxyHealthRegistry registry_;
    RandomSource random_;

    ProxyContext context() {
        return ProxyContext{settings_.marketplace, settings_.proxies, registry_, random_};
    }
};

TEST_F(ProxyList, SignedRequestAsReceived) {
    answerList(200, "10.0.0.1:8000\n");
    fakes::LogCapture log;
    ASSERT_TRUE(testing::runSync(getProxies(context(), "mc&1 #x")).has_value());
    const auto seen = list_.requests(kListPath);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    // The sign covers the raw code; the code itself goes out encoded, parameters sorted by name.
    EXPECT_EQ(seen[0].query,
              "agent_id=7788&machine_code=mc%261+%23x&sign=5de66695340d35fee686a436ab55f987");
    EXPECT_EQ(countExact(log, "[INFO] 开始获取代理列表: mc&1 #x"), 1u);
}

struct AnswerCase {
    std::string name;
    int status;
    std::string body;
    std::vector<std::string> proxies;  // expected when error is empty
    std::string error;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class ProxyListAnswers : public ProxyList, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(ProxyListAnswers, ReadAsRefusalOrLines) {
    const AnswerCase& c = GetParam();
    answerList(c.status, c.body);
    fakes::LogCapture log;
    const Result<std::vector<std::string>> proxies = testing::runSync(getProxies(context(), "mc"));
    if (c.error.empty()) {
        ASSERT_TRUE(proxies.has_value()) << proxies.error().message;
        EXPECT_EQ(*proxies, c.proxies);
        EXPECT_EQ(countExact(log, fmt::format("[INFO] 获取到 {} 个代理", c.proxies.size())), 1u);
    } else {
        ASSERT_FALSE(proxies.has_value());
        EXPECT_EQ(proxies.error().message, c.error);
        EXPECT_TRUE(linesStartingWith(log, "[INFO] 获取到").empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, ProxyListAnswers,
    ::testing::Values(
        AnswerCase{"RefusalCodeZero",
                   200,
                   R"({"code":0,"message":"机器码无效"})",
                   {},
                   "获取代理失败: 机器码无效 (错误码: 0)"},
        AnswerCase{"RefusalUnderError",
                   403,
                   " \n{\"code\": 1001, \"message\": \"余额不足\"}\r\n",
                   {},
                   "获取代理失败: 余额不足 (错误码: 1001)"},
        AnswerCase{"RefusalNegativeCode",
                   200,
                   R"({"message":"x","code":-5,"extra":[1]})",
                   {},
                   "获取代理失败: x (错误码: -5)"},
        AnswerCase{"RefusalMembersAbsent", 200, "{}", {}, "获取代理失败:  (错误码: 0)"},
        AnswerCase{"BracesButNotJson", 200, "{...}", {}, "未获取到有效代理"},
        AnswerCase{"CodeNotInteger", 200, R"({"code":1.5,"message":"m"})", {}, "未获取到有效代理"},
        AnswerCase{"CodeAsText", 200, R"({"code":"7","message":"m"})", {}, "未获取到有效代理"},
        AnswerCase{"MessageNotText", 200, R"({"code":7,"message":3})", {}, "未获取到有效代理"},
        AnswerCase{"EmptyBody", 200, "", {}, "未获取到有效代理"},
        AnswerCase{"OnlyBlankLines", 200, " \n\t\n\r\n", {}, "未获取到有效代理"},
        AnswerCase{"ThreeLinesOneBlank",
                   200,
                   "10.0.0.1:8000\n\n  10.0.0.2:8001 \r\n",
                   {"10.0.0.1:8000", "10.0.0.2:8001"},
                   ""},
        // Whole text not wrapped in braces: an object-looking line is dropped, the rest kept.
        AnswerCase{
            "ObjectLineAmongProxies", 200, "{\"code\":0}\n10.0.0.3:8002", {"10.0.0.3:8002"}, ""},
        AnswerCase{"StatusNotExamined", 500, "10.0.0.4:8003", {"10.0.0.4:8003"}, ""}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

TEST_F(ProxyList, ServiceUnreachable) {
    settings_.proxies.proxyListBaseURL = "http://127.0.0.1:" + std::to_string(fakes::closedPort());
    const Result<std::vector<std::string>> proxies = testing::runSync(getProxies(context(), "mc"));
    ASSERT_FALSE(proxies.has_value());
    EXPECT_TRUE(proxies.error().message.starts_with("获取代理失败: [")) << proxies.error().message;
}

// Twelve listed proxies, each on its own loopback address so that each has its own record.
class TwelveProxies : public ProxyList {
  protected:
    static std::string hostOf(int octet, int index) {
        return "127.0." + std::to_string(octet) + "." + std::to_string(index + 1);
    }

    void start(int octet, int workingIndex) {
        for (int i = 0; i < 12; ++i) {
            proxies_.push_back(std::make_unique<FakeProxy>(
                proxyOn(hostOf(octet, i), i == workingIndex ? FakeProxy::Mode::Forward
                                                            : FakeProxy::Mode::Refuse407)));
            listed_.push_back(proxies_.back()->hostPort());
        }
    }

    std::vector<std::unique_ptr<FakeProxy>> proxies_;
    std::vector<std::string> listed_;
};

TEST_F(TwelveProxies, NoneWorksAndAtMostFiveProbeAtOnce) {
    // The shop holds every answer 200 ms so that probes overlap, and refuses them all.
    fakes::ScriptedResponse refused = answer(503);
    refused.delay = 200ms;
    shop_.on("/", refused);
    start(2, -1);
    for (auto& proxy : proxies_) {
        proxy->setMode(FakeProxy::Mode::Forward);
    }

    // Probes running at a moment t are at least those that reached the shop by t minus those
    // already recorded by t: a probe holds its slot from before it reaches the shop until after
    // its record. Reading the shop first and the registry second can only lower that figure,
    // so the sampled figure never overstates how many probes ran at once.
    std::atomic<bool> done{false};
    std::atomic<long> peak{0};
    std::jthread sampler([&] {
        while (!done.load()) {
            const long arrived = static_cast<long>(shop_.requests("/").size());
            long recorded = 0;
            for (int i = 0; i < 12; ++i) {
                recorded += registry_.proxyHealthOf(hostOf(2, i)).has_value() ? 1 : 0;
            }
            peak.store(std::max(peak.load(), arrived - recorded));
            std::this_thread::sleep_for(1ms);
        }
    });
    const Result<std::string> proxy = testing::runSync(findWorkingTailProxy(context(), listed_));
    done.store(true);
    sampler.join();

    ASSERT_FALSE(proxy.has_value());
    EXPECT_EQ(proxy.error().message, "所有尾巴代理都不可用");
    EXPECT_EQ(shop_.requests("/").size(), 12u);
    EXPECT_LE(peak.load(), kProbeConcurrency);
    std::cout << "most probes seen running at once: " << peak.load() << "\n";
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(proxies_[i]->connectionsTotal(), 1u) << listed_[i];
        // Recorded once, by its probe, before the answer.
        const std::optional<ProxyHealth> health = registry_.proxyHealthOf(hostOf(2, i));
        ASSERT_TRUE(health.has_value()) << listed_[i];
        EXPECT_EQ(health->FailCount, 1) << listed_[i];
        EXPECT_FALSE(health->IsHealthy);
    }
}

TEST_F(TwelveProxies, TheOneWorkingIsChosen) {
    start(3, 7);
    fakes::LogCapture log;
    const Result<std::string> proxy = testing::runSync(findWorkingTailProxy(context(), listed_));
    ASSERT_TRUE(proxy.has_value()) << proxy.error().message;
    EXPECT_EQ(*proxy, "http://" + listed_[7]);
    EXPECT_EQ(countExact(log, "[INFO] 找到可用代理: " + listed_[7] + " (共 1 个可用)"), 1u);
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(proxies_[i]->connectionsTotal(), 1u) << listed_[i];
    }
    // The probe's own record stands: one success with its measured time.
    const std::optional<ProxyHealth> health = registry_.proxyHealthOf(hostOf(3, 7));
    ASSERT_TRUE(health.has_value());
    EXPECT_EQ(health->SuccessCount, 1);
    EXPECT_GT(health->ResponseTime, 0ns);
}

// Each probe counts once in its host's record: two failed selections after a healthy record
// make two failures, which leave the verdict as it was.
TEST_F(TwelveProxies, TwoFailedSelectionsCountTwoFailures) {
    start(4, -1);
    for (const std::string& listed : listed_) {
        registry_.updateProxyHealth(listed, true, 1ms);
    }
    for (int selection = 0; selection < 2; ++selection) {
        const Result<std::string> proxy =
            testing::runSync(findWorkingTailProxy(context(), listed_));
        ASSERT_FALSE(proxy.has_value());
    }
    for (int i = 0; i < 12; ++i) {
        const std::optional<ProxyHealth> health = registry_.proxyHealthOf(hostOf(4, i));
        ASSERT_TRUE(health.has_value());
        EXPECT_EQ(health->FailCount, 2) << listed_[i];
        EXPECT_TRUE(health->IsHealthy) << listed_[i];
    }
}

// A selection whose request's client has left is cancelled: the probes under way stop and close
// their connections, no further probe starts, and nothing is recorded for the ones cut short.
TEST_F(TwelveProxies, ACancelledSelectionStopsEveryProbe) {
    fakes::ScriptedResponse held = answer(200);
    held.delay = 30s;
    shop_.on("/", held);
    start(5, -1);
    for (auto& proxy : proxies_) proxy->setMode(FakeProxy::Mode::Forward);

    boost::asio::io_context io;
    boost::asio::cancellation_signal cancel;
    bool ended = false;
    std::exception_ptr failure;
    const ProxyContext selectionContext = context();  // the selection keeps a reference to it
    boost::asio::co_spawn(
        io, findWorkingTailProxy(selectionContext, listed_),
        boost::asio::bind_cancellation_slot(
            cancel.slot(), [&](std::exception_ptr error, const Result<std::string>&) {
                ended = true;
                failure = error;
            }));
    auto runUntil = [&](auto condition) {
        for (int i = 0; i < 2000 && !condition(); ++i) io.run_for(10ms);
        return condition();
    };
    ASSERT_TRUE(runUntil([&] { return shop_.requests("/").size() == kProbeConcurrency; }));
    cancel.emit(boost::asio::cancellation_type::terminal);
    ASSERT_TRUE(runUntil([&] { return ended; }));
    ASSERT_TRUE(failure);
    EXPECT_THROW(std::rethrow_exception(failure), boost::system::system_error);
    // Every probe's connection is closed, and none was started after the cancellation.
    ASSERT_TRUE(runUntil([&] {
        return std::all_of(proxies_.begin(), proxies_.end(),
                           [](const auto& p) { return p->connectionsCurrent() == 0; });
    }));
    io.run_for(100ms);
    EXPECT_EQ(shop_.requests("/").size(), kProbeConcurrency);
    for (int i = 0; i < 12; ++i)
        EXPECT_FALSE(registry_.proxyHealthOf(hostOf(5, i)).has_value()) << listed_[i];
}

TEST_F(ProxyList, EmptyListFindsNothing) {
    const Result<std::string> proxy = testing::runSync(findWorkingTailProxy(context(), {}));
    ASSERT_FALSE(proxy.has_value());
    EXPECT_EQ(proxy.error().message, "所有尾巴代理都不可用");
}

TEST_F(ProxyList, HealthyBareHostIsUsedWithoutProbe) {
    registry_.updateProxyHealth("http://127.0.5.1:3128", true, 1ms);
    // The host:port entry can't match the record; the bare host can.
    answerList(200, "127.0.5.1:3128\n127.0.5.1\n");
    fakes::LogCapture log;
    const Result<std::string> proxy = testing::runSync(buildTailProxyURL(context(), "mc"));
    ASSERT_TRUE(proxy.has_value()) << proxy.error().message;
    EXPECT_EQ(*proxy, "http://127.0.5.1");
    EXPECT_EQ(countExact(log, "[INFO] 使用健康尾巴代理: http://127.0.5.1"), 1u);
    EXPECT_TRUE(shop_.requests().empty());
}

TEST_F(ProxyList, WithoutHealthyEntryEveryProxyIsProbed) {
    FakeProxy working(proxyOn("127.0.5.2"));
    FakeProxy refusing(proxyOn("127.0.5.3", FakeProxy::Mode::Close));
    answerList(200, working.hostPort() + "\n" + refusing.hostPort() + "\n");
    fakes::LogCapture log;
    const Result<std::string> proxy = testing::runSync(buildTailProxyURL(context(), "mc"));
    ASSERT_TRUE(proxy.has_value()) << proxy.error().message;
    EXPECT_EQ(*proxy, "http://" + working.hostPort());
    EXPECT_EQ(countExact(log, "[INFO] 未找到健康代理，开始检测代理可用性..."), 1u);
    EXPECT_EQ(working.connectionsTotal(), 1u);
    EXPECT_EQ(refusing.connectionsTotal(), 1u);
}

TEST_F(ProxyList, ListFailurePassesThroughUnchanged) {
    answerList(200, R"({"code":3,"message":"签名错误"})");
    const Result<std::string> proxy = testing::runSync(buildTailProxyURL(context(), "mc"));
    ASSERT_FALSE(proxy.has_value());
    EXPECT_EQ(proxy.error().message, "获取代理失败: 签名错误 (错误码: 3)");
    EXPECT_TRUE(shop_.requests().empty());
}

}  // namespace
}  // namespace qimo
