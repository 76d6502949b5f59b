#include "http/open_file_plan.hpp"

#include <gtest/gtest.h>

namespace qimo {
namespace {

TEST(OpenFilePlan, DerivedCapTakesHalfTheDescriptorsAfterTheProcessOwn) {
    struct Case {
        std::uint64_t limit;
        std::size_t connections;
    };
    // (limit - 128) / 2: 8,000 connections at once fit under a limit of 20,000.
    for (Case c : {Case{256, 64}, Case{512, 192}, Case{1024, 448}, Case{20000, 9936},
                   Case{524288, 262080}}) {
        Result<OpenFilePlan> plan = planOpenFiles(c.limit, 0);
        ASSERT_TRUE(plan) << c.limit << ": " << plan.error().text();
        EXPECT_EQ(plan->maxConnections, c.connections) << c.limit;
        EXPECT_EQ(plan->descriptors, c.limit - kProcessDescriptors) << c.limit;
        EXPECT_GE(plan->descriptors - plan->maxConnections, plan->maxConnections) << c.limit;
    }
}

TEST(OpenFilePlan, AGivenCapMustLeaveAtLeastOneUpstreamDescriptorEach) {
    Result<OpenFilePlan> fits = planOpenFiles(1128, 500);
    ASSERT_TRUE(fits) << fits.error().text();
    EXPECT_EQ(fits->maxConnections, 500u);
    EXPECT_EQ(fits->descriptors, 1000u);

    Result<OpenFilePlan> tooMany = planOpenFiles(1128, 501);
    ASSERT_FALSE(tooMany);
    EXPECT_NE(tooMany.error().text().find("QIMO_MAX_CONNECTIONS"), std::string::npos)
        << tooMany.error().text();
    EXPECT_NE(tooMany.error().text().find("1128"), std::string::npos) << tooMany.error().text();
}

TEST(OpenFilePlan, ALimitTooLowToServeStopsTheStart) {
    EXPECT_FALSE(planOpenFiles(100, 0));
    EXPECT_FALSE(planOpenFiles(129, 0));
    EXPECT_TRUE(planOpenFiles(130, 0));
}

}  // namespace
}  // namespace qimo
