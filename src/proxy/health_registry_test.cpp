#include "proxy/health_registry.hpp"

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qimo {
namespace {

using namespace std::chrono_literals;

// The registry lives as long as the process, so every case records under host names of its own.

struct HostCase {
    std::string proxyURL;
    std::string host;
};

void PrintTo(const HostCase& c, std::ostream* os) { *os << c.proxyURL; }

class GetProxyHost : public testing::TestWithParam<HostCase> {};

TEST_P(GetProxyHost, DerivesBareHost) {
    EXPECT_EQ(getProxyHost(GetParam().proxyURL), GetParam().host);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, GetProxyHost,
    testing::Values(HostCase{"http://user:pass@10.1.2.3:10030", "10.1.2.3"},
                    HostCase{"http://10.1.2.3:8080", "10.1.2.3"},
                    HostCase{"10.1.2.3:3128", "10.1.2.3"},
                    HostCase{"http://gw.example", "gw.example"},
                    HostCase{"gw.example", "gw.example"},
                    HostCase{"http://:@gw.example:1", "gw.example"},
                    // Only the lower-case http:// prefix is dropped.
                    HostCase{"https://u:p@gw.example:443", "gw.example"},
                    HostCase{"HTTP://gw.example:80", "HTTP"},
                    // Only up to the first "@" goes.
                    HostCase{"http://a@b@c:1", "b@c"},
                    HostCase{"http://", ""}, HostCase{"", ""}));

struct Step {
    bool success;
    std::chrono::nanoseconds responseTime;
};

struct SequenceCase {
    std::string name;
    std::vector<Step> steps;
    std::int64_t successCount;
    std::int64_t failCount;
    bool healthy;
    std::chrono::nanoseconds responseTime;
};

void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

class UpdateProxyHealth : public testing::TestWithParam<SequenceCase> {};

TEST_P(UpdateProxyHealth, FollowsThreeFailureRule) {
    const SequenceCase& c = GetParam();
    const std::string host = "seq-" + c.name;
    for (const Step& step : c.steps) {
        updateProxyHealth("http://u:p@" + host + ":10030", step.success, step.responseTime);
    }
    const std::optional<ProxyHealth> health = proxyHealthOf(host);
    ASSERT_TRUE(health.has_value());
    EXPECT_EQ(health->SuccessCount, c.successCount);
    EXPECT_EQ(health->FailCount, c.failCount);
    EXPECT_EQ(health->IsHealthy, c.healthy);
    EXPECT_EQ(health->ResponseTime, c.responseTime);
}

constexpr Step ok(std::chrono::nanoseconds t = 5ms) { return {true, t}; }
constexpr Step bad(std::chrono::nanoseconds t = 9ms) { return {false, t}; }

INSTANTIATE_TEST_SUITE_P(
    Sequences, UpdateProxyHealth,
    testing::Values(
        SequenceCase{"FirstFailure", {bad()}, 0, 1, false, 0ns},
        SequenceCase{"FirstSuccess", {ok(7ms)}, 1, 0, true, 7ms},
        SequenceCase{"SuccessesAddUp", {ok(), ok(3ms)}, 2, 0, true, 3ms},
        SequenceCase{"TwoFailuresKeepHealthy", {ok(), bad(), bad()}, 0, 2, true, 5ms},
        SequenceCase{"ThreeFailuresMakeUnhealthy", {ok(), bad(), bad(), bad()}, 0, 3, false, 5ms},
        SequenceCase{"SuccessRecovers", {ok(), bad(), bad(), bad(), ok(2ms)}, 1, 0, true, 2ms},
        SequenceCase{"SuccessResetsFailureRun", {ok(), bad(), bad(), ok(), bad(), bad()}, 0, 2, true,
                     5ms},
        SequenceCase{"FailureResetsSuccessRun", {ok(), ok(), bad()}, 0, 1, true, 5ms}),
    [](const testing::TestParamInfo<SequenceCase>& info) { return info.param.name; });

TEST(UpdateProxyHealthKey, AddressesOnOneHostShareOneRecord) {
    const std::vector<std::string> addresses{
        "http://alice:one@shared-host:10030", "http://bob:two@shared-host:10031",
        "http://shared-host:8080", "shared-host:3128", "http://shared-host"};
    for (const std::string& address : addresses) {
        updateProxyHealth(address, false, 1ms);
    }
    const std::optional<ProxyHealth> health = proxyHealthOf("shared-host");
    ASSERT_TRUE(health.has_value());
    EXPECT_EQ(health->FailCount, static_cast<std::int64_t>(addresses.size()));
    EXPECT_FALSE(proxyHealthOf("shared-host:10030").has_value());
    EXPECT_FALSE(proxyHealthOf("alice:one@shared-host").has_value());
}

TEST(UpdateProxyHealthKey, RecordsInjectedTime) {
    const HealthClock::time_point at = HealthClock::now() - 42s;
    updateProxyHealth("http://stamp-host:1", true, 1ms, at);
    const std::optional<ProxyHealth> health = proxyHealthOf("stamp-host");
    ASSERT_TRUE(health.has_value());
    EXPECT_EQ(health->LastCheck, at);
}

struct FreshnessCase {
    std::string name;
    std::chrono::nanoseconds age;
    bool passes;
};

void PrintTo(const FreshnessCase& c, std::ostream* os) { *os << c.name; }

class FilterFreshness : public testing::TestWithParam<FreshnessCase> {};

TEST_P(FilterFreshness, HealthyRecordPassesOnlyWithinWindow) {
    const std::string host = "fresh-" + GetParam().name;
    const HealthClock::time_point recorded = HealthClock::now();
    updateProxyHealth("http://" + host + ":1", true, 1ms, recorded);
    const std::vector<std::string> kept = filterHealthyProxies({host}, recorded + GetParam().age);
    EXPECT_EQ(kept.size(), GetParam().passes ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Ages, FilterFreshness,
                         testing::Values(FreshnessCase{"Now", 0s, true},
                                         FreshnessCase{"Age299s", 299s, true},
                                         FreshnessCase{"JustUnder300s", 300s - 1ns, true},
                                         FreshnessCase{"Exactly300s", 300s, false},
                                         FreshnessCase{"Age301s", 301s, false}),
                         [](const testing::TestParamInfo<FreshnessCase>& info) {
                             return info.param.name;
                         });

TEST(FilterHealthyProxies, StaleRecordIsLeftUnchanged) {
    const HealthClock::time_point recorded = HealthClock::now();
    updateProxyHealth("stale-host", true, 1ms, recorded);
    EXPECT_TRUE(filterHealthyProxies({"stale-host"}, recorded + 600s).empty());
    const std::optional<ProxyHealth> health = proxyHealthOf("stale-host");
    ASSERT_TRUE(health.has_value());
    EXPECT_TRUE(health->IsHealthy);
    EXPECT_EQ(health->LastCheck, recorded);
}

TEST(FilterHealthyProxies, KeepsOnlyHealthyBareHostsInListOrder) {
    updateProxyHealth("http://u:p@keep-b:1", true, 1ms);
    updateProxyHealth("keep-a:2", true, 1ms);
    updateProxyHealth("http://sick-c:1", false, 1ms);  // first failure: never healthy
    updateProxyHealth("http://sick-d:1", true, 1ms);
    for (int i = 0; i < 3; ++i) {
        updateProxyHealth("http://sick-d:1", false, 1ms);
    }
    const std::vector<std::string> kept = filterHealthyProxies(
        {"keep-b", "keep-a:2", "sick-c", "never-seen", "sick-d", "http://keep-a", "keep-a"});
    // Entries are looked up as they stand: "keep-a:2" and "http://keep-a" never match.
    EXPECT_EQ(kept, (std::vector<std::string>{"keep-b", "keep-a"}));
}

// Run under ThreadSanitizer this also shows that updates and filters share the lock correctly.
TEST(UpdateProxyHealthKey, ConcurrentUpdatesAllCount) {
    constexpr int kThreads = 8;
    constexpr int kUpdates = 200;
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t] {
                for (int i = 0; i < kUpdates; ++i) {
                    updateProxyHealth("http://busy-host:" + std::to_string(t), true, 1ms);
                    filterHealthyProxies({"busy-host"});
                }
            });
        }
    }
    const std::optional<ProxyHealth> health = proxyHealthOf("busy-host");
    ASSERT_TRUE(health.has_value());
    EXPECT_EQ(health->SuccessCount, kThreads * kUpdates);
}

}  // namespace
}  // namespace qimo
