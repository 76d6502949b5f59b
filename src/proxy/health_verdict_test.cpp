#include "proxy/health_verdict.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qimo {
namespace {

using namespace std::chrono_literals;

const HealthClock::time_point kNow = HealthClock::time_point(10'000s);

ProxyHealth record(bool healthy, std::chrono::seconds age) {
    ProxyHealth health;
    health.IsHealthy = healthy;
    health.LastCheck = kNow - age;
    return health;
}

struct VerdictCase {
    bool healthy;
    std::chrono::seconds age;
    HealthVerdict expected;
};

TEST(HealthVerdict, FromFlagAndAge) {
    const VerdictCase cases[] = {
        {true, 0s, HealthVerdict::healthy},       {true, 299s, HealthVerdict::healthy},
        {true, 300s, HealthVerdict::stale},  // the selection no longer trusts it from here on
        {true, 5000s, HealthVerdict::stale},      {false, 0s, HealthVerdict::unhealthy},
        {false, 5000s, HealthVerdict::unhealthy},
    };
    for (const VerdictCase& c : cases) {
        EXPECT_EQ(verdictOf(record(c.healthy, c.age), kNow), c.expected)
            << "healthy=" << c.healthy << " age=" << c.age.count();
    }
}

TEST(HealthVerdict, Labels) {
    EXPECT_EQ(verdictLabel(HealthVerdict::healthy), "healthy");
    EXPECT_EQ(verdictLabel(HealthVerdict::unhealthy), "unhealthy");
    EXPECT_EQ(verdictLabel(HealthVerdict::stale), "stale");
}

TEST(HealthVerdict, CountsEachVerdict) {
    struct Row {
        std::string host;
        ProxyHealth health;
    };
    std::vector<Row> rows{{"a", record(true, 1s)},    {"b", record(true, 2s)},
                          {"c", record(true, 400s)},  {"d", record(false, 1s)},
                          {"e", record(false, 900s)}, {"f", record(false, 2s)}};
    HealthCounts counts = countVerdicts(rows, kNow);
    EXPECT_EQ(counts.healthy, 2u);
    EXPECT_EQ(counts.stale, 1u);
    EXPECT_EQ(counts.unhealthy, 3u);
}

}  // namespace
}  // namespace qimo
