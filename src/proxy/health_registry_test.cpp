#include "proxy/health_registry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace qimo {
namespace {

using namespace std::chrono_literals;

// Every case builds a registry of its own.

struct HostCase {
    std::string proxyURL;
    std::string host;
};

void PrintTo(const HostCase& c, std::ostream* os) { *os << c.proxyURL; }

class GetProxyHost : public ::testing::TestWithParam<HostCase> {};

TEST_P(GetProxyHost, DerivesBareHost) {
    EXPECT_EQ(getProxyHost(GetParam().proxyURL), GetParam().host);
}

INSTANTIATE_TEST_SUITE_P(Addresses, GetProxyHost,
                         ::testing::Values(HostCase{"http://user:pass@10.1.2.3:10030", "10.1.2.3"},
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

class UpdateProxyHealth : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(UpdateProxyHealth, FollowsThreeFailureRule) {
    ProxyHealthRegistry registry;
    const SequenceCase& c = GetParam();
    const std::string host = "seq-" + c.name;
    for (const Step& step : c.steps) {
        registry.updateProxyHealth("http://u:p@" + host + ":10030", step.success,
                                   step.responseTime);
    }
    const std::optional<ProxyHealth> health = registry.proxyHealthOf(host);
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
    ::testing::Values(
        SequenceCase{"FirstFailure", {bad()}, 0, 1, false, 0ns},
        SequenceCase{"FirstSuccess", {ok(7ms)}, 1, 0, true, 7ms},
        SequenceCase{"SuccessesAddUp", {ok(), ok(3ms)}, 2, 0, true, 3ms},
        SequenceCase{"TwoFailuresKeepHealthy", {ok(), bad(), bad()}, 0, 2, true, 5ms},
        SequenceCase{"ThreeFailuresMakeUnhealthy", {ok(), bad(), bad(), bad()}, 0, 3, false, 5ms},
        SequenceCase{"SuccessRecovers", {ok(), bad(), bad(), bad(), ok(2ms)}, 1, 0, true, 2ms},
        SequenceCase{
            "SuccessResetsFailureRun", {ok(), bad(), bad(), ok(), bad(), bad()}, 0, 2, true, 5ms},
        SequenceCase{"FailureResetsSuccessRun", {ok(), ok(), bad()}, 0, 1, true, 5ms}),
    [](const ::testing::TestParamInfo<SequenceCase>& info) { return info.param.name; });

TEST(UpdateProxyHealthKey, AddressesOnOneHostShareOneRecord) {
    ProxyHealthRegistry registry;
    const std::vector<std::string> addresses{
        "http://alice:one@shared-host:10030", "http://bob:two@shared-host:10031",
        "http://shared-host:8080", "shared-host:3128", "http://shared-host"};
    for (const std::string& address : addresses) {
        registry.updateProxyHealth(address, false, 1ms);
    }
    const std::optional<ProxyHealth> health = registry.proxyHealthOf("shared-host");
    ASSERT_TRUE(health.has_value());
    EXPECT_EQ(health->FailCount, static_cast<std::int64_t>(addresses.size()));
    EXPECT_FALSE(registry.proxyHealthOf("shared-host:10030").has_value());
    EXPECT_FALSE(registry.proxyHealthOf("alice:one@shared-host").has_value());
}

TEST(UpdateProxyHealthKey, RecordsInjectedTime) {
    ProxyHealthRegistry registry;
    const HealthClock::time_point at = HealthClock::now() - 42s;
    registry.updateProxyHealth("http://stamp-host:1", true, 1ms, at);
    const std::optional<ProxyHealth> health = registry.proxyHealthOf("stamp-host");
    ASSERT_TRUE(health.has_value());
    EXPECT_EQ(health->LastCheck, at);
}

struct FreshnessCase {
    std::string name;
    std::chrono::nanoseconds age;
    bool passes;
};

void PrintTo(const FreshnessCase& c, std::ostream* os) { *os << c.name; }

class FilterFreshness : public ::testing::TestWithParam<FreshnessCase> {};

TEST_P(FilterFreshness, HealthyRecordPassesOnlyWithinWindow) {
    ProxyHealthRegistry registry;
    const std::string host = "fresh-" + GetParam().name;
    const HealthClock::time_point recorded = HealthClock::now();
    registry.updateProxyHealth("http://" + host + ":1", true, 1ms, recorded);
    const std::vector<std::string> kept =
        registry.filterHealthyProxies({host}, recorded + GetParam().age);
    EXPECT_EQ(kept.size(), GetParam().passes ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Ages, FilterFreshness,
                         ::testing::Values(FreshnessCase{"Now", 0s, true},
                                           FreshnessCase{"Age299s", 299s, true},
                                           FreshnessCase{"JustUnder300s", 300s - 1ns, true},
                                           FreshnessCase{"Exactly300s", 300s, false},
                                           FreshnessCase{"Age301s", 301s, false}),
                         [](const ::testing::TestParamInfo<FreshnessCase>& info) {
                             return info.param.name;
                         });

TEST(FilterHealthyProxies, StaleRecordIsLeftUnchanged) {
    ProxyHealthRegistry registry;
    const HealthClock::time_point recorded = HealthClock::now();
    registry.updateProxyHealth("stale-host", true, 1ms, recorded);
    EXPECT_TRUE(registry.filterHealthyProxies({"stale-host"}, recorded + 600s).empty());
    const std::optional<ProxyHealth> health = registry.proxyHealthOf("stale-host");
    ASSERT_TRUE(health.has_value());
    EXPECT_TRUE(health->IsHealthy);
    EXPECT_EQ(health->LastCheck, recorded);
}

TEST(FilterHealthyProxies, KeepsOnlyHealthyBareHostsInListOrder) {
    ProxyHealthRegistry registry;
    registry.updateProxyHealth("http://u:p@keep-b:1", true, 1ms);
    registry.updateProxyHealth("keep-a:2", true, 1ms);
    registry.updateProxyHealth("http://sick-c:1", false, 1ms);  // first failure: never healthy
    registry.updateProxyHealth("http://sick-d:1", true, 1ms);
    for (int i = 0; i < 3; ++i) {
        registry.updateProxyHealth("http://sick-d:1", false, 1ms);
    }
    const std::vector<std::string> kept = registry.filterHealthyProxies(
        {"keep-b", "keep-a:2", "sick-c", "never-seen", "sick-d", "http://keep-a", "keep-a"});
    // Entries are looked up as they stand: "keep-a:2" and "http://keep-a" never match.
    EXPECT_EQ(kept, (std::vector<std::string>{"keep-b", "keep-a"}));
}

// Run under ThreadSanitizer this also shows that updates and filters share the lock correctly.
TEST(UpdateProxyHealthKey, ConcurrentUpdatesAllCount) {
    ProxyHealthRegistry registry;
    constexpr int kThreads = 8;
    constexpr int kUpdates = 200;
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t, &registry] {
                for (int i = 0; i < kUpdates; ++i) {
                    registry.updateProxyHealth("http://busy-host:" + std::to_string(t), true, 1ms);
                    registry.filterHealthyProxies({"busy-host"});
                }
            });
        }
    }
    const std::optional<ProxyHealth> health = registry.proxyHealthOf("busy-host");
    ASSERT_TRUE(health.has_value());
    EXPECT_EQ(health->SuccessCount, kThreads * kUpdates);
}

TEST(RegistrySnapshot, CopiesEveryRecordOrderedByHost) {
    ProxyHealthRegistry registry;
    EXPECT_TRUE(registry.snapshot().empty());
    const HealthClock::time_point at = HealthClock::now() - 7s;
    registry.updateProxyHealth("http://u:p@host-c:1", true, 4ms, at);
    registry.updateProxyHealth("host-a:2", false, 9ms, at);
    registry.updateProxyHealth("http://host-b", true, 6ms, at);
    registry.updateProxyHealth("http://host-b:8", true, 3ms, at);

    const std::vector<HostHealth> records = registry.snapshot();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].host, "host-a");
    EXPECT_EQ(records[0].health.FailCount, 1);
    EXPECT_FALSE(records[0].health.IsHealthy);
    EXPECT_EQ(records[1].host, "host-b");
    EXPECT_EQ(records[1].health.SuccessCount, 2);
    EXPECT_EQ(records[1].health.ResponseTime, 3ms);
    EXPECT_EQ(records[2].host, "host-c");
    EXPECT_EQ(records[2].health.LastCheck, at);

    // A copy: later updates leave it as it was.
    registry.updateProxyHealth("host-a", true, 1ms);
    EXPECT_EQ(records[0].health.FailCount, 1);
    EXPECT_EQ(registry.snapshot()[0].health.SuccessCount, 1);
}

// Two registries never see each other's records.
TEST(RegistrySnapshot, RegistriesAreSeparate) {
    ProxyHealthRegistry first;
    ProxyHealthRegistry second;
    first.updateProxyHealth("http://same-host:1", true, 1ms);
    EXPECT_TRUE(first.proxyHealthOf("same-host").has_value());
    EXPECT_FALSE(second.proxyHealthOf("same-host").has_value());
    EXPECT_TRUE(second.filterHealthyProxies({"same-host"}).empty());
}

}  // namespace
}  // namespace qimo
